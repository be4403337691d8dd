// The evaluator: a post-order walk of a strategy tree over named panels.
//
// Every node evaluates its sub-trees in a fixed order (the first failure ends the walk)
// and then calls one operator. Series leaves share the cells of the context's panels (copy
// on write, so no operator can change them). Two things make the walk cheaper than its
// definition without changing any result or error:
//  - a sub-tree that occurs more than once (compared by its canonical form) is evaluated
//    once, where the walk first meets it; its result is kept until its last occurrence has
//    read it;
//  - a chain of element-wise operators (arithmetic, comparisons, logic, mask) whose
//    operands all share one grid is computed in one pass over the cells, without a full
//    temporary per step. Operands on different grids go through alignment step by step, as
//    defined;
//  - below a calendar rebalance, the operators that compute each row from the same row of
//    their operand (cross-sectional ones and element-wise chains on one grid) work only on
//    the rows the rebalance keeps: their operand is thinned to those rows first.
// Inside an InterruptScope the walk stops with the Interrupted error once the scope is
// stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindle/expr.hpp"
#include "core/error.hpp"
#include "core/ops/rebalance.hpp"
#include "core/panel.hpp"
#include "core/shared_results.hpp"

namespace korva {

namespace detail {
template <brindle::Op op>
struct Kernel;
}  // namespace detail

struct EvalContext {
  // Named input series, matched exactly (byte for byte, case-sensitive).
  std::unordered_map<std::string, Panel> panels;
  // Symbol to industry name; empty when the caller supplies none.
  std::unordered_map<std::string, std::string> industry;
  // When set, an industry operator fails on an empty `industry` map instead of treating
  // every symbol as unmapped.
  bool industry_required = false;
};

// One evaluation of one tree.
class Evaluator {
 public:
  // Finds the repeated sub-trees of `root` (in time linear in its size). With `shared`,
  // results of sub-trees that other evaluations over the same context also hold are
  // taken from it or left in it (see SharedResults).
  Evaluator(const brindle::Expr& root, const EvalContext& ctx, SharedResults* shared = nullptr);

  // The panel of `e`, a node of the root's tree.
  Result<Panel> eval(const brindle::Expr& e);

  // What rebalance_freq(panel of e, code) reads: the panel of `e` with at least the rows
  // that rebalance keeps. Where e is row-local and read only here, it is computed on those
  // rows alone (and so are the row-local nodes below it); elsewhere it is the whole panel.
  Result<Panel> eval_thinned(const brindle::Expr& e, ops::PeriodCode code);

  const EvalContext& context() const { return ctx_; }

  // How many nodes of the tree evaluated an operator (repeated sub-trees count once).
  std::size_t evaluations() const { return evaluations_; }

  // The global ids of the tree's operator nodes, each once (with `shared` only): what an
  // evaluation declares to SharedResults and finishes afterwards.
  std::vector<std::uint32_t> shared_ids() const;

 private:
  template <brindle::Op>
  friend struct detail::Kernel;

  Result<Panel> eval_node(const brindle::Expr& e);
  // eval_node, or the result another evaluation left in `shared_`.
  Result<Panel> compute(const brindle::Expr& e);
  Result<Panel> eval_elementwise(const brindle::Expr& e);
  std::uint32_t intern(const brindle::Expr& e);
  // Whether `e` is evaluated on thinned operands while thinning is on: a row-local node
  // that nothing else reads.
  bool thins_through(const brindle::Expr& e) const;
  // A context panel whose dates and symbols the result of `e` has, known without
  // evaluating it (through operators that keep their operand's grid when it aligns to
  // itself), or null.
  const Panel* known_grid(const brindle::Expr& e);
  // Whether the operands of the element-wise program rooted at `e` (its first other
  // nodes below, and repeated sub-trees) all have one known grid that aligns to itself.
  bool operands_on_one_grid(const brindle::Expr& e, bool is_root, const Panel*& grid);
  void count_uses(const brindle::Expr& e);

  const EvalContext& ctx_;
  std::unordered_map<const brindle::Expr*, std::uint32_t> id_;
  std::vector<std::uint32_t> uses_;       // occurrences of each distinct sub-tree
  std::vector<std::uint32_t> remaining_;  // occurrences still to read a kept result
  std::vector<std::optional<Panel>> kept_;
  std::unordered_map<std::string, std::uint32_t> ids_by_form_;
  std::size_t evaluations_ = 0;
  SharedResults* shared_ = nullptr;
  std::vector<std::uint32_t> global_;   // global id of each distinct sub-tree
  std::vector<std::uint8_t> operator_;  // whether a distinct sub-tree is an operator node
  // While set, the row-local nodes being evaluated get operands thinned to the rows a
  // rebalance with this period keeps (see eval_thinned).
  std::optional<ops::PeriodCode> thin_;
  // known_grid of each distinct sub-tree, once worked out.
  std::vector<const Panel*> grid_;
  std::vector<std::uint8_t> grid_known_;
};

Result<Panel> eval(const brindle::Expr& expr, const EvalContext& ctx);

// Shortest decimal text that reads back as `value`, positional, without a fractional part
// when integral (2.0 -> "2", 1e21 -> "1" followed by 21 zeros).
std::string render_const(double value);

}  // namespace korva
