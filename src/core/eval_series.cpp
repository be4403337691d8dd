// Kernels of the time-series, technical-analysis, signal and cross-sectional operators.
// Each evaluates its sub-trees in the order of the node's fields (the first failure ends
// the evaluation) and then makes one call.
#include "brindle/registry.hpp"
#include "core/eval.hpp"
#include "core/eval_kernels.hpp"
#include "core/ops/cross_section.hpp"
#include "core/ops/indicators.hpp"
#include "core/ops/signals.hpp"
#include "core/ops/ta.hpp"

namespace korva::detail {

namespace {

using brindle::Expr;
using brindle::field_index;
using brindle::Op;
using P = const Panel&;

// `of`, then f(panel, n).
template <Op op, typename F>
Result<Panel> of_n(const Expr& e, Evaluator& ev, F f) {
  // A failure of `of` returns at once; `n` is then read from the node, not evaluated, so it cannot
  // fail.
  KORVA_TRY(Panel p, ev.eval(e.sub(field_index(op, "of"))));
  return f(p, e.count(field_index(op, "n")));
}

// `of`, then f(panel).
template <Op op, typename F>
Result<Panel> of(const Expr& e, Evaluator& ev, F f) {
  // Same shape as of_n without a count; callers that need other node fields read them inside `f`.
  KORVA_TRY(Panel p, ev.eval(e.sub(field_index(op, "of"))));
  return f(p);
}

// `high`, `low`, `close`, then f(high, low, close, n).
template <Op op, typename F>
Result<Panel> hlc_n(const Expr& e, Evaluator& ev, F f) {
  // Sub-trees go in field order high, low, close, and the first failure returns before the later
  // ones are evaluated; the panels reach `f` as eval returned them.
  KORVA_TRY(Panel high, ev.eval(e.sub(field_index(op, "high"))));
  KORVA_TRY(Panel low, ev.eval(e.sub(field_index(op, "low"))));
  KORVA_TRY(Panel close, ev.eval(e.sub(field_index(op, "close"))));
  return f(high, low, close, e.count(field_index(op, "n")));
}

// `high`, `low`, `close`, `volume`, then f(high, low, close, volume, n).
template <Op op, typename F>
Result<Panel> hlcv_n(const Expr& e, Evaluator& ev, F f) {
  // As hlc_n with `volume` evaluated fourth, before `n` is read.
  KORVA_TRY(Panel high, ev.eval(e.sub(field_index(op, "high"))));
  KORVA_TRY(Panel low, ev.eval(e.sub(field_index(op, "low"))));
  KORVA_TRY(Panel close, ev.eval(e.sub(field_index(op, "close"))));
  KORVA_TRY(Panel volume, ev.eval(e.sub(field_index(op, "volume"))));
  return f(high, low, close, volume, e.count(field_index(op, "n")));
}

}  // namespace

// Each expansion defines the Kernel<Op::tag>::run declared in eval_kernels.hpp; `call` becomes the
// body of a captureless lambda, so it can name only p and n (or h, l, c and n below).
#define KORVA_OF_N(tag, call)                                             \
  Result<Panel> Kernel<Op::tag>::run(const Expr& e, Evaluator& ev) {      \
    return of_n<Op::tag>(e, ev, [](P p, std::size_t n) { return call; }); \
  }
#define KORVA_HLC_N(tag, call)                                                       \
  Result<Panel> Kernel<Op::tag>::run(const Expr& e, Evaluator& ev) {                 \
    return hlc_n<Op::tag>(e, ev, [](P h, P l, P c, std::size_t n) { return call; }); \
  }

// The windowed operators of one operand; IsLargest and IsSmallest share top_n, differing only in
// its final flag.
KORVA_OF_N(Average, ops::average(p, n))
KORVA_OF_N(Ema, ops::ema(p, n))
KORVA_OF_N(Std, ops::rolling_std(p, n))
KORVA_OF_N(Rsi, ops::rsi(p, n))
KORVA_OF_N(PctChange, ops::pct_change(p, n))
KORVA_OF_N(Rise, ops::rise(p, n))
KORVA_OF_N(Fall, ops::fall(p, n))
KORVA_OF_N(RollingMax, ops::rolling_max(p, n))
KORVA_OF_N(IsLargest, ops::top_n(p, n, true))
KORVA_OF_N(IsSmallest, ops::top_n(p, n, false))

KORVA_HLC_N(Atr, ops::atr(h, l, c, n))
KORVA_HLC_N(Natr, ops::natr(h, l, c, n))
KORVA_HLC_N(WillR, ops::willr(h, l, c, n))
KORVA_HLC_N(Cci, ops::cci(h, l, c, n))
KORVA_HLC_N(StochK, ops::stoch_k(h, l, c, n))
KORVA_HLC_N(Adx, ops::adx(h, l, c, n))
KORVA_HLC_N(PlusDi, ops::di_panel(h, l, c, n, true))
KORVA_HLC_N(MinusDi, ops::di_panel(h, l, c, n, false))

#undef KORVA_OF_N
#undef KORVA_HLC_N

Result<Panel> Kernel<Op::StochD>::run(const Expr& e, Evaluator& ev) {
  // `d` is a plain field of the node, read before any sub-tree and captured by value, since the
  // hlc_n callback is handed only `n`.
  const std::size_t d = e.count(field_index(Op::StochD, "d"));
  return hlc_n<Op::StochD>(
      e, ev, [d](P h, P l, P c, std::size_t n) { return ops::stoch_d(h, l, c, n, d); });
}

// AroonUp evaluates only `high` and AroonDown only `low`; both go to aroon_dir, whose last flag
// picks the direction.
Result<Panel> Kernel<Op::AroonUp>::run(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel high, ev.eval(e.sub(field_index(Op::AroonUp, "high"))));
  return ops::aroon_dir(high, e.count(field_index(Op::AroonUp, "n")), true);
}

Result<Panel> Kernel<Op::AroonDown>::run(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel low, ev.eval(e.sub(field_index(Op::AroonDown, "low"))));
  return ops::aroon_dir(low, e.count(field_index(Op::AroonDown, "n")), false);
}

// Obv has no window: `close` is evaluated before `volume`, and a failure of either returns its
// error.
Result<Panel> Kernel<Op::Obv>::run(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel close, ev.eval(e.sub(field_index(Op::Obv, "close"))));
  KORVA_TRY(Panel volume, ev.eval(e.sub(field_index(Op::Obv, "volume"))));
  return ops::obv(close, volume);
}

// ops::mfi is passed as the callback itself, so it must accept (high, low, close, volume, n) in
// that order; Vwap below does the same.
Result<Panel> Kernel<Op::Mfi>::run(const Expr& e, Evaluator& ev) {
  return hlcv_n<Op::Mfi>(e, ev, ops::mfi);
}

Result<Panel> Kernel<Op::Vwap>::run(const Expr& e, Evaluator& ev) {
  return hlcv_n<Op::Vwap>(e, ev, ops::vwap);
}

// The lambda captures the node by reference; that is sound because `of` calls it before returning.
// An absent `nsatisfy` reaches sustain as an empty optional.
Result<Panel> Kernel<Op::Sustain>::run(const Expr& e, Evaluator& ev) {
  return of<Op::Sustain>(e, ev, [&](P p) {
    return ops::sustain(p, e.count(field_index(Op::Sustain, "nwindow")),
                        e.opt_count(field_index(Op::Sustain, "nsatisfy")));
  });
}

// The signal operators take no parameters, so the ops functions are passed directly.
Result<Panel> Kernel<Op::IsEntry>::run(const Expr& e, Evaluator& ev) {
  return of<Op::IsEntry>(e, ev, ops::is_entry);
}

Result<Panel> Kernel<Op::IsExit>::run(const Expr& e, Evaluator& ev) {
  return of<Op::IsExit>(e, ev, ops::is_exit);
}

// Both flags are read inside the callback, after `of` has been evaluated successfully.
Result<Panel> Kernel<Op::Rank>::run(const Expr& e, Evaluator& ev) {
  return of<Op::Rank>(e, ev, [&](P p) {
    return ops::rank_cs(p, e.flag(field_index(Op::Rank, "pct")),
                        e.flag(field_index(Op::Rank, "ascending")));
  });
}

// The row-wise normalization takes only its operand.
Result<Panel> Kernel<Op::NormalizeRow>::run(const Expr& e, Evaluator& ev) {
  return of<Op::NormalizeRow>(e, ev, ops::normalize_row);
}

}  // namespace korva::detail
