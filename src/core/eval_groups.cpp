// Kernels of the neutralization, industry-group, rebalancing and rotation operators.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "brindle/catalogue.hpp"
#include "brindle/registry.hpp"
#include "core/eval.hpp"
#include "core/eval_kernels.hpp"
#include "core/ops/neutralize.hpp"
#include "core/ops/rebalance.hpp"
#include "core/ops/rotation.hpp"

namespace korva::detail {

namespace {

using brindle::Expr;
using brindle::field_index;
using brindle::Op;

// Neutralize: `of`, then every `by` element in list order.
Result<Panel> eval_neutralize(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel of, ev.eval(e.sub(field_index(Op::Neutralize, "of"))));
  const std::vector<Expr>& by = e.subs(field_index(Op::Neutralize, "by"));
  std::vector<Panel> factors;
  factors.reserve(by.size());
  for (const Expr& f : by) {
    KORVA_TRY(Panel p, ev.eval(f));
    factors.push_back(std::move(p));
  }
  return ops::neutralize(of, factors, e.flag(field_index(Op::Neutralize, "add_const")));
}

// Rebalance: `of` first; the calendar fields are examined only afterwards, and `on` is not
// evaluated when `freq` is given too.
Result<Panel> eval_rebalance(const Expr& e, Evaluator& ev) {
  const std::string* freq = e.opt_text(field_index(Op::Rebalance, "freq"));
  const Expr* on = e.opt_sub(field_index(Op::Rebalance, "on"));
  const Expr& of_expr = e.sub(field_index(Op::Rebalance, "of"));
  // With a valid period alone, `of` is computed on the rows kept where it can be; keeping
  // the last row of each period again leaves them as they are.
  const std::optional<ops::PeriodCode> thin =
      freq != nullptr && on == nullptr ? ops::period_code(*freq) : std::nullopt;
  KORVA_TRY(Panel of, thin ? ev.eval_thinned(of_expr, *thin) : ev.eval(of_expr));
  if (freq == nullptr && on == nullptr) return eval_error("Rebalance needs freq or on");
  if (freq == nullptr) {
    KORVA_TRY(Panel when, ev.eval(*on));
    // A row counts when it holds at least one finite, non-zero value.
    std::vector<std::int32_t> dates;
    for (std::size_t r = 0; r < when.rows(); ++r) {
      const double* row = when.data.row(r);
      for (std::size_t s = 0; s < when.cols(); ++s) {
        if (std::isfinite(row[s]) && row[s] != 0.0) {
          dates.push_back(when.dates[r]);
          break;
        }
      }
    }
    return ops::rebalance_dates(of, dates);
  }
  if (on != nullptr) return eval_error("Rebalance takes either freq or on, not both");
  const std::optional<ops::PeriodCode> code = ops::period_code(*freq);
  if (!code) return eval_error("bad freq '" + *freq + "'");
  return ops::rebalance_freq(of, *code);
}

// HoldUntil: `entry`, `exit`, then `rank` when given. Any stop field requires the context
// panel named exactly "close"; `trail_stop_activation` alone does not.
Result<Panel> eval_hold_until(const Expr& e, Evaluator& ev) {
  constexpr Op kOp = Op::HoldUntil;
  KORVA_TRY(Panel entry, ev.eval(e.sub(field_index(kOp, "entry"))));
  KORVA_TRY(Panel exit, ev.eval(e.sub(field_index(kOp, "exit"))));
  std::optional<Panel> rank;
  if (const Expr* r = e.opt_sub(field_index(kOp, "rank"))) {
    KORVA_TRY(Panel p, ev.eval(*r));
    rank = std::move(p);
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  ops::HoldUntilOpts opts;
  opts.nstocks_limit = e.opt_count(field_index(kOp, "nstocks_limit"));
  opts.rank = rank ? &*rank : nullptr;
  const std::optional<double> stop_loss = e.opt_number(field_index(kOp, "stop_loss"));
  const std::optional<double> take_profit = e.opt_number(field_index(kOp, "take_profit"));
  const std::optional<double> trail_stop = e.opt_number(field_index(kOp, "trail_stop"));
  opts.stop_loss = stop_loss.value_or(-inf);
  opts.take_profit = take_profit.value_or(inf);
  opts.trail_stop = trail_stop.value_or(inf);
  opts.trail_stop_activation =
      e.opt_number(field_index(kOp, "trail_stop_activation")).value_or(0.0);
  if (stop_loss || take_profit || trail_stop) {
    auto it = ev.context().panels.find("close");
    if (it == ev.context().panels.end())
      return eval_error("HoldUntil stops require a 'close' panel");
    opts.close = &it->second;  // read only: the operator projects it onto its own grid
  }
  return ops::hold_until(entry, exit, opts);
}

// An industry operator on a context that requires a map and has none.
std::optional<EngineError> missing_industry(const Expr& e, const EvalContext& ctx) {
  if (!ctx.industry_required || !ctx.industry.empty()) return std::nullopt;
  const brindle::OpSpec* spec = brindle::find_op_by_tag(e.op());
  const std::string name(spec != nullptr ? spec->canonical_name() : brindle::tag_name(e.op()));
  return EngineError::eval(name +
                           " needs an industry map (symbol to industry), and none was given");
}

}  // namespace

Result<Panel> Kernel<Op::Neutralize>::run(const Expr& e, Evaluator& ev) {
  return eval_neutralize(e, ev);
}

// The node's add_const takes no part: industry demeaning has no constant option.
Result<Panel> Kernel<Op::NeutralizeIndustry>::run(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel of, ev.eval(e.sub(field_index(Op::NeutralizeIndustry, "of"))));
  if (auto error = missing_industry(e, ev.context())) return std::unexpected(std::move(*error));
  return ops::neutralize_industry(of, ev.context().industry);
}

Result<Panel> Kernel<Op::IndustryRank>::run(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel of, ev.eval(e.sub(field_index(Op::IndustryRank, "of"))));
  if (auto error = missing_industry(e, ev.context())) return std::unexpected(std::move(*error));
  return ops::industry_rank(of, ev.context().industry,
                            e.opt_texts(field_index(Op::IndustryRank, "categories")));
}

Result<Panel> Kernel<Op::GroupbyCategory>::run(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel of, ev.eval(e.sub(field_index(Op::GroupbyCategory, "of"))));
  if (auto error = missing_industry(e, ev.context())) return std::unexpected(std::move(*error));
  return ops::groupby_category(of, ev.context().industry,
                               e.text(field_index(Op::GroupbyCategory, "agg")));
}

Result<Panel> Kernel<Op::Rebalance>::run(const Expr& e, Evaluator& ev) {
  return eval_rebalance(e, ev);
}

Result<Panel> Kernel<Op::HoldUntil>::run(const Expr& e, Evaluator& ev) {
  return eval_hold_until(e, ev);
}

}  // namespace korva::detail
