#include "core/eval.hpp"

#include <charconv>
#include <cstring>
#include <utility>
#include <variant>

#include "brindle/registry.hpp"
#include "core/eval_kernels.hpp"
#include "core/interrupt.hpp"
#include "core/ops/arith.hpp"
#include "core/ops/window.hpp"

namespace korva {

using brindle::Expr;
using brindle::Op;

std::string render_const(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

namespace {

// Fields the evaluator reads by position outside the kernels: a constant's value, a
// series' name, and the operands of the element-wise operators, which all read their
// first operand first (and the infix ones and mask a second).
constexpr std::size_t kConstValue = brindle::field_index(Op::Const, "value");
constexpr std::size_t kSeriesName = brindle::field_index(Op::Data, "name");
constexpr std::size_t kFirst = brindle::field_index(Op::Add, "l");
constexpr std::size_t kSecond = brindle::field_index(Op::Add, "r");
static_assert(brindle::field_index(Op::Mask, "of") == kFirst &&
              brindle::field_index(Op::Mask, "by") == kSecond &&
              brindle::field_index(Op::Not, "of") == kFirst &&
              brindle::field_index(Op::Neg, "of") == kFirst &&
              brindle::field_index(Op::Ceil, "of") == kFirst);

Result<Panel> bare_const(const Expr& e) {
  return eval_error("bare Const " + render_const(e.number(kConstValue)) +
                    " not allowed at top level");
}

bool is_numeric_binary(Op op) {
  return op == Op::Gt || op == Op::Lt || op == Op::Ge || op == Op::Le || op == Op::Add ||
         op == Op::Sub || op == Op::Mul || op == Op::Div;
}

bool is_elementwise(Op op) {
  return is_numeric_binary(op) || op == Op::And || op == Op::Or || op == Op::Mask ||
         op == Op::Not || op == Op::Neg || op == Op::Ceil;
}

// Operators whose every output row is computed from the same row (same date) of their one
// operand alone, with the operand's dates.
bool is_row_local(Op op) {
  return op == Op::Rank || op == Op::IsLargest || op == Op::IsSmallest || op == Op::NormalizeRow ||
         op == Op::IndustryRank || op == Op::NeutralizeIndustry;
}

// Operators whose result has the grid of their first operand when that aligns to itself.
bool keeps_grid(Op op) {
  switch (op) {
    case Op::Average:
    case Op::Ema:
    case Op::Std:
    case Op::Rsi:
    case Op::PctChange:
    case Op::Rise:
    case Op::Fall:
    case Op::RollingMax:
    case Op::AroonUp:
    case Op::AroonDown:
    case Op::Shift:
    case Op::Sustain:
    case Op::IsEntry:
    case Op::IsExit:
      return true;
    default:
      return is_row_local(op);
  }
}

bool same_grid(const Panel& a, const Panel& b) {
  return &a == &b || (a.dates == b.dates && a.symbols == b.symbols);
}

// The rows of `p` a rebalance with this period keeps. A date that is not a calendar date
// leaves the panel whole, for the rebalance to report.
Panel thin_rows(Panel p, ops::PeriodCode code) {
  const auto rows = ops::period_rows(p.dates, code);
  if (!rows || rows->size() == p.rows()) return p;
  return ops::take_rows(p, *rows);
}

// Turns thinning off for the evaluation of an operand and back on afterwards.
class ThinningPaused {
 public:
  explicit ThinningPaused(std::optional<ops::PeriodCode>& thin) : thin_(thin), saved_(thin) {
    thin_.reset();
  }
  ~ThinningPaused() { thin_ = saved_; }
  const std::optional<ops::PeriodCode>& saved() const { return saved_; }
  ThinningPaused(const ThinningPaused&) = delete;
  ThinningPaused& operator=(const ThinningPaused&) = delete;

 private:
  std::optional<ops::PeriodCode>& thin_;
  std::optional<ops::PeriodCode> saved_;
};

ops::BinaryFn binary_fn(Op op) {
  switch (op) {
    case Op::Gt:
      return ops::BinaryFn::Gt;
    case Op::Lt:
      return ops::BinaryFn::Lt;
    case Op::Ge:
      return ops::BinaryFn::Ge;
    case Op::Le:
      return ops::BinaryFn::Le;
    case Op::Add:
      return ops::BinaryFn::Add;
    case Op::Sub:
      return ops::BinaryFn::Sub;
    case Op::Mul:
      return ops::BinaryFn::Mul;
    default:
      return ops::BinaryFn::Div;
  }
}

// Appends the canonical form of a field to `key`: its kind, then its value (sub-trees by
// their ids).
template <typename Id>
void append_field(std::string& key, const brindle::Field& f, Id&& id_of) {
  key.push_back(static_cast<char>(f.index()));
  auto bytes = [&](const void* p, std::size_t n) { key.append(static_cast<const char*>(p), n); };
  auto text = [&](const std::string& s) {
    const std::uint64_t n = s.size();
    bytes(&n, sizeof n);
    key.append(s);
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, brindle::ExprPtr>) {
          const std::uint32_t id = id_of(*v);
          bytes(&id, sizeof id);
        } else if constexpr (std::is_same_v<T, std::vector<Expr>>) {
          const std::uint64_t n = v.size();
          bytes(&n, sizeof n);
          for (const Expr& sub : v) {
            const std::uint32_t id = id_of(sub);
            bytes(&id, sizeof id);
          }
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double>) {
          bytes(&v, sizeof v);
        } else if constexpr (std::is_same_v<T, bool>) {
          key.push_back(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          text(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          const std::uint64_t n = v.size();
          bytes(&n, sizeof n);
          for (const std::string& s : v) text(s);
        }
      },
      f);
}

// ---------------------------------------------------------------------------------------
// Element-wise chains as small programs over operand panels.

struct Instr {
  enum Kind : std::uint8_t { Load, Binary, ScalarLhs, ScalarRhs, And, Or, Mask, Not, Neg, Ceil };
  Kind kind;
  ops::BinaryFn fn = ops::BinaryFn::Add;
  double scalar = 0.0;
  std::uint32_t leaf = 0;
};

template <typename F>
void zip(const double* a, const double* b, double* out, std::size_t n, F f) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}

template <typename F>
void map(const double* a, double* out, std::size_t n, F f) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i]);
}

template <typename Visit>
void with_binary(ops::BinaryFn f, Visit visit) {
  switch (f) {
    case ops::BinaryFn::Gt:
      return visit(ops::GtFn{});
    case ops::BinaryFn::Lt:
      return visit(ops::LtFn{});
    case ops::BinaryFn::Ge:
      return visit(ops::GeFn{});
    case ops::BinaryFn::Le:
      return visit(ops::LeFn{});
    case ops::BinaryFn::Add:
      return visit(ops::AddFn{});
    case ops::BinaryFn::Sub:
      return visit(ops::SubFn{});
    case ops::BinaryFn::Mul:
      return visit(ops::MulFn{});
    case ops::BinaryFn::Div:
      break;
  }
  return visit(ops::DivFn{});
}

// Runs the program on cells [i0, i1) of the leaves (all of one shape), writing `out`.
// Cells are taken in short runs that stay in the first-level cache; each operand of a
// step is a leaf's own cells or an earlier step's run.
void run_program(const std::vector<Instr>& program, const std::vector<const double*>& leaves,
                 std::size_t depth, std::size_t i0, std::size_t i1, double* out) {
  constexpr std::size_t kRun = 512;
  std::vector<double> scratch(depth * kRun);
  std::vector<const double*> stack(depth);
  for (std::size_t start = i0; start < i1; start += kRun) {
    const std::size_t n = std::min(kRun, i1 - start);
    std::size_t top = 0;
    for (const Instr& in : program) {
      if (in.kind == Instr::Load) {
        stack[top++] = leaves[in.leaf] + start;
        continue;
      }
      const bool two = in.kind == Instr::Binary || in.kind == Instr::And || in.kind == Instr::Or ||
                       in.kind == Instr::Mask;
      const std::size_t slot = top - (two ? 2 : 1);
      double* dst = scratch.data() + slot * kRun;
      const double* a = stack[slot];
      const double* b = two ? stack[slot + 1] : nullptr;
      switch (in.kind) {
        case Instr::Binary:
          with_binary(in.fn, [&](auto f) { zip(a, b, dst, n, f); });
          break;
        case Instr::ScalarLhs: {
          const double c = in.scalar;
          with_binary(in.fn, [&](auto f) { map(a, dst, n, [&](double x) { return f(c, x); }); });
          break;
        }
        case Instr::ScalarRhs: {
          const double c = in.scalar;
          with_binary(in.fn, [&](auto f) { map(a, dst, n, [&](double x) { return f(x, c); }); });
          break;
        }
        case Instr::And:
          zip(a, b, dst, n, ops::AndFn{});
          break;
        case Instr::Or:
          zip(a, b, dst, n, ops::OrFn{});
          break;
        case Instr::Mask:
          zip(a, b, dst, n, ops::MaskFn{});
          break;
        case Instr::Not:
          map(a, dst, n, [](double x) { return x == 1.0 ? 0.0 : 1.0; });
          break;
        case Instr::Neg:
          map(a, dst, n, [](double x) { return x * -1.0; });
          break;
        case Instr::Ceil:
          map(a, dst, n, [](double x) { return std::ceil(x); });
          break;
        case Instr::Load:
          break;
      }
      stack[slot] = dst;
      top = slot + 1;
    }
    std::copy_n(stack[0], n, out + start);
  }
}

// The same program on whole panels, each step aligning its operands as defined.
Panel run_on_panels(const std::vector<Instr>& program, std::vector<Panel>& leaves) {
  std::vector<Panel> stack;
  for (const Instr& in : program) {
    if (in.kind == Instr::Load) {
      stack.push_back(leaves[in.leaf]);
      continue;
    }
    Panel a = std::move(stack.back());
    stack.pop_back();
    switch (in.kind) {
      case Instr::Binary:
      case Instr::And:
      case Instr::Or:
      case Instr::Mask: {
        Panel l = std::move(stack.back());
        stack.pop_back();
        if (in.kind == Instr::Binary) {
          stack.push_back(ops::ewise(l, a, in.fn));
        } else if (in.kind == Instr::And) {
          stack.push_back(ops::and_(l, a));
        } else if (in.kind == Instr::Or) {
          stack.push_back(ops::or_(l, a));
        } else {
          stack.push_back(ops::mask(l, a));
        }
        break;
      }
      case Instr::ScalarLhs:
        stack.push_back(ops::scalar_lhs(std::move(a), in.scalar, in.fn));
        break;
      case Instr::ScalarRhs:
        stack.push_back(ops::scalar_rhs(std::move(a), in.scalar, in.fn));
        break;
      case Instr::Not:
        stack.push_back(ops::not_(std::move(a)));
        break;
      case Instr::Neg:
        stack.push_back(ops::neg(std::move(a)));
        break;
      case Instr::Ceil:
        stack.push_back(ops::ceil(std::move(a)));
        break;
      case Instr::Load:
        break;
    }
  }
  return std::move(stack.back());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Evaluator

Evaluator::Evaluator(const Expr& root, const EvalContext& ctx, SharedResults* shared)
    : ctx_(ctx), shared_(shared) {
  intern(root);
  uses_.assign(ids_by_form_.size(), 0);
  count_uses(root);
  remaining_ = uses_;
  kept_.resize(uses_.size());
  grid_.resize(uses_.size());
  grid_known_.resize(uses_.size());
}

std::uint32_t Evaluator::intern(const Expr& e) {
  std::string key(1, static_cast<char>(e.op()));
  for (const brindle::Field& f : e.fields()) {
    append_field(key, f, [&](const Expr& sub) { return intern(sub); });
  }
  const auto id = static_cast<std::uint32_t>(ids_by_form_.size());
  const auto [at, added] = ids_by_form_.try_emplace(std::move(key), id);
  const std::uint32_t found = at->second;
  id_.emplace(&e, found);
  if (added && shared_ != nullptr) {
    // The same form with the sub-trees named by their global ids.
    std::string form(1, static_cast<char>(e.op()));
    for (const brindle::Field& f : e.fields()) {
      append_field(form, f, [&](const Expr& sub) { return global_[id_.at(&sub)]; });
    }
    global_.push_back(shared_->intern(form));
    operator_.push_back(e.op() != Op::Data && e.op() != Op::Const);
  }
  return found;
}

std::vector<std::uint32_t> Evaluator::shared_ids() const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < global_.size(); ++i) {
    if (operator_[i]) out.push_back(global_[i]);
  }
  return out;
}

Result<Panel> Evaluator::compute(const Expr& e) {
  if (shared_ == nullptr || thin_ || e.op() == Op::Data || e.op() == Op::Const) {
    return eval_node(e);
  }
  const std::uint32_t id = global_[id_.at(&e)];
  Panel kept;
  switch (shared_->claim(id, kept, &interrupted)) {
    case SharedResults::Claim::Take:
      return kept;
    case SharedResults::Claim::Alone:
      return eval_node(e);
    case SharedResults::Claim::Compute:
      break;
  }
  auto out = eval_node(e);
  shared_->publish(id, out && !interrupted() ? &*out : nullptr);
  return out;
}

// A sub-tree is read once per occurrence; the sub-trees below a repeated one are read only
// through its first occurrence, since the later ones take the kept result.
void Evaluator::count_uses(const Expr& e) {
  if (++uses_[id_.at(&e)] > 1) return;
  for (const brindle::Field& f : e.fields()) {
    if (const auto* sub = std::get_if<brindle::ExprPtr>(&f)) {
      count_uses(**sub);
    } else if (const auto* list = std::get_if<std::vector<Expr>>(&f)) {
      for (const Expr& x : *list) count_uses(x);
    }
  }
}

bool Evaluator::thins_through(const Expr& e) const {
  if (!is_row_local(e.op()) && !is_elementwise(e.op())) return false;
  auto found = id_.find(&e);
  return found != id_.end() && uses_[found->second] == 1;
}

const Panel* Evaluator::known_grid(const Expr& e) {
  const std::uint32_t id = id_.at(&e);
  if (grid_known_[id]) return grid_[id];
  const Panel* grid = nullptr;
  const Op op = e.op();
  if (op == Op::Data) {
    auto it = ctx_.panels.find(e.text(kSeriesName));
    if (it != ctx_.panels.end()) grid = &it->second;
  } else if (keeps_grid(op)) {
    grid = known_grid(e.sub(0));
  } else if (is_elementwise(op)) {
    bool one = true;
    const std::size_t arity = op == Op::Not || op == Op::Neg || op == Op::Ceil ? 1 : 2;
    for (std::size_t i = 0; i < arity && one; ++i) {
      if (e.sub(i).op() == Op::Const) continue;
      const Panel* g = known_grid(e.sub(i));
      one = g != nullptr && (grid == nullptr || same_grid(*grid, *g));
      if (one) grid = g;
    }
    if (!one) grid = nullptr;
  }
  grid_known_[id] = 1;
  grid_[id] = grid;
  return grid;
}

bool Evaluator::operands_on_one_grid(const Expr& e, bool is_root, const Panel*& grid) {
  auto found = id_.find(&e);
  const bool shared = found != id_.end() && uses_[found->second] > 1;
  if (!is_elementwise(e.op()) || (shared && !is_root)) {
    const Panel* g = known_grid(e);
    if (g == nullptr || (grid != nullptr && !same_grid(*grid, *g))) return false;
    if (grid == nullptr && !ops::aligns_to_itself(*g)) return false;
    grid = g;
    return true;
  }
  const std::size_t arity = e.op() == Op::Not || e.op() == Op::Neg || e.op() == Op::Ceil ? 1 : 2;
  for (std::size_t i = 0; i < arity; ++i) {
    if (e.sub(i).op() == Op::Const) continue;
    if (!operands_on_one_grid(e.sub(i), false, grid)) return false;
  }
  return true;
}

Result<Panel> Evaluator::eval_thinned(const Expr& e, ops::PeriodCode code) {
  const std::optional<ops::PeriodCode> saved = thin_;
  thin_ = code;
  auto out = eval(e);
  thin_ = saved;
  return out;
}

Result<Panel> Evaluator::eval(const Expr& e) {
  if (interrupted()) return interrupted_error();
  if (thin_ && !thins_through(e)) {
    // The operand of a row-local chain: evaluated whole, as anywhere else, then thinned.
    const ops::PeriodCode code = *thin_;
    Result<Panel> out;
    {
      ThinningPaused paused(thin_);
      out = eval(e);
    }
    if (!out || e.op() == Op::Const) return out;
    return thin_rows(std::move(*out), code);
  }
  auto found = id_.find(&e);
  const bool shared =
      found != id_.end() && uses_[found->second] > 1 && e.op() != Op::Data && e.op() != Op::Const;
  if (shared) {
    const std::uint32_t id = found->second;
    std::optional<Panel>& kept = kept_[id];
    if (kept) {
      Panel out = *kept;
      if (--remaining_[id] == 0) kept.reset();
      return out;
    }
    auto out = compute(e);
    if (!out) return out;
    if (interrupted()) return interrupted_error();
    if (--remaining_[id] > 0) kept = *out;
    return out;
  }
  auto out = compute(e);
  // A kernel that was interrupted returns early with a partial panel.
  if (out && interrupted()) return interrupted_error();
  return out;
}

Result<Panel> Evaluator::eval_node(const Expr& e) {
  const Op op = e.op();
  auto out = detail::run_kernel(e, *this);
  // Leaves evaluate no operator; element-wise programs and shift count their own nodes.
  if (op != Op::Data && op != Op::Const && op != Op::Shift && !is_elementwise(op)) ++evaluations_;
  return out;
}

namespace detail {

Result<Panel> Kernel<Op::Data>::run(const Expr& e, Evaluator& ev) {
  const std::string& name = e.text(brindle::field_index(Op::Data, "name"));
  auto it = ev.context().panels.find(name);
  if (it == ev.context().panels.end()) return eval_error("unknown series '" + name + "'");
  return it->second.clone();
}

Result<Panel> Kernel<Op::Const>::run(const Expr& e, Evaluator&) {
  return bare_const(e);
}

Result<Panel> Kernel<Op::Shift>::run(const Expr& e, Evaluator& ev) {
  KORVA_TRY(Panel p, ev.eval(e.sub(brindle::field_index(Op::Shift, "of"))));
  ++ev.evaluations_;
  return p.shift(e.count(brindle::field_index(Op::Shift, "n")));
}

// The element-wise family runs as one program from its topmost node.
#define KORVA_ELEMENTWISE(tag)                                       \
  Result<Panel> Kernel<Op::tag>::run(const Expr& e, Evaluator& ev) { \
    return ev.eval_elementwise(e);                                   \
  }
KORVA_ELEMENTWISE(Gt)
KORVA_ELEMENTWISE(Lt)
KORVA_ELEMENTWISE(Ge)
KORVA_ELEMENTWISE(Le)
KORVA_ELEMENTWISE(And)
KORVA_ELEMENTWISE(Or)
KORVA_ELEMENTWISE(Not)
KORVA_ELEMENTWISE(Add)
KORVA_ELEMENTWISE(Sub)
KORVA_ELEMENTWISE(Mul)
KORVA_ELEMENTWISE(Div)
KORVA_ELEMENTWISE(Neg)
KORVA_ELEMENTWISE(Ceil)
KORVA_ELEMENTWISE(Mask)
#undef KORVA_ELEMENTWISE

}  // namespace detail

// An element-wise node and the element-wise nodes below it that nothing else reads, as one
// program. Its operands (the first other nodes below, and repeated sub-trees) are
// evaluated in the order the walk meets them, so errors come in the defined order, and the
// constants of the numeric operators are checked where the walk checks them.
Result<Panel> Evaluator::eval_elementwise(const Expr& root) {
  // Under thinning, operands known to share one grid that aligns to itself are thinned
  // alike (each keeps the same rows), so the program reads them as they are; otherwise
  // they are evaluated whole and the result is thinned.
  const Panel* grid = nullptr;
  const std::optional<ops::PeriodCode> thin =
      thin_ && !operands_on_one_grid(root, true, grid) ? thin_ : std::nullopt;
  ThinningPaused paused(thin_);
  if (!thin) thin_ = paused.saved();
  std::vector<Instr> program;
  std::vector<Panel> leaves;
  std::size_t depth = 0;
  std::size_t max_depth = 0;
  auto push = [&](Instr in, std::size_t pops) {
    program.push_back(in);
    depth = depth - pops + 1;
    max_depth = std::max(max_depth, depth);
  };
  // Returns an error to stop, or nothing.
  auto compile = [&](auto&& self, const Expr& e, bool is_root) -> std::optional<EngineError> {
    auto found = id_.find(&e);
    const bool shared = found != id_.end() && uses_[found->second] > 1;
    if (!is_elementwise(e.op()) || (shared && !is_root)) {
      auto panel = eval(e);
      if (!panel) return std::move(panel).error();
      leaves.push_back(std::move(*panel));
      push({Instr::Load, {}, 0.0, static_cast<std::uint32_t>(leaves.size() - 1)}, 0);
      return std::nullopt;
    }
    ++evaluations_;
    const Op op = e.op();
    if (is_numeric_binary(op)) {
      const Expr& l = e.sub(kFirst);
      const Expr& r = e.sub(kSecond);
      const bool l_const = l.op() == Op::Const;
      const bool r_const = r.op() == Op::Const;
      if (l_const && r_const) return EngineError::eval("both operands of a binary op are Const");
      if (l_const) {
        if (auto err = self(self, r, false)) return err;
        push({Instr::ScalarLhs, binary_fn(op), l.number(kConstValue), 0}, 1);
      } else if (r_const) {
        if (auto err = self(self, l, false)) return err;
        push({Instr::ScalarRhs, binary_fn(op), r.number(kConstValue), 0}, 1);
      } else {
        if (auto err = self(self, l, false)) return err;
        if (auto err = self(self, r, false)) return err;
        push({Instr::Binary, binary_fn(op), 0.0, 0}, 2);
      }
      return std::nullopt;
    }
    if (op == Op::And || op == Op::Or || op == Op::Mask) {
      if (auto err = self(self, e.sub(kFirst), false)) return err;
      if (auto err = self(self, e.sub(kSecond), false)) return err;
      const Instr::Kind kind = op == Op::And ? Instr::And : op == Op::Or ? Instr::Or : Instr::Mask;
      push({kind, {}, 0.0, 0}, 2);
      return std::nullopt;
    }
    if (auto err = self(self, e.sub(kFirst), false)) return err;
    const Instr::Kind kind = op == Op::Not ? Instr::Not : op == Op::Neg ? Instr::Neg : Instr::Ceil;
    push({kind, {}, 0.0, 0}, 1);
    return std::nullopt;
  };
  if (auto err = compile(compile, root, true)) return std::unexpected(std::move(*err));
  if (interrupted()) return interrupted_error();

  // One pass over the cells when no step would align anything: a single operand, or all
  // operands on one grid that aligns to itself.
  const Panel& first = leaves.front();
  bool one_grid = leaves.size() == 1 || ops::aligns_to_itself(first);
  for (std::size_t i = 1; one_grid && i < leaves.size(); ++i) {
    one_grid = leaves[i].dates == first.dates && leaves[i].symbols == first.symbols;
  }
  if (!one_grid) {
    Panel out = run_on_panels(program, leaves);
    return thin ? thin_rows(std::move(out), *thin) : std::move(out);
  }
  if (program.size() == 1) {
    return thin ? thin_rows(std::move(leaves.front()), *thin) : std::move(leaves.front());
  }
  Panel out = first.blank_like();
  std::vector<const double*> cells;
  for (const Panel& p : leaves) cells.push_back(p.data.data());
  double* dst = out.data.data();
  ops::for_cell_blocks(out.data.size(), [&](std::size_t i0, std::size_t i1) {
    if (interrupted()) return;
    run_program(program, cells, max_depth, i0, i1, dst);
  });
  return thin ? thin_rows(std::move(out), *thin) : std::move(out);
}

Result<Panel> eval(const Expr& expr, const EvalContext& ctx) {
  Evaluator ev(expr, ctx);
  return ev.eval(expr);
}

}  // namespace korva
