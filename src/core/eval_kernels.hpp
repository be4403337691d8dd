// The evaluator's kernels, keyed by variant: Kernel<op>::run evaluates a node of that
// variant (its sub-trees in the order of its fields, the first failure ending the walk,
// then one operator call). Every variant's kernel is declared here and defined in the file
// of its operator family; the evaluator's dispatch table is built from these declarations
// at compile time, so a variant without a kernel does not compile. Kernels name the fields
// they read (brindle::field_index), so a field position cannot be miscounted.
#pragma once

#include "brindle/expr.hpp"
#include "core/error.hpp"
#include "core/panel.hpp"

namespace korva {

class Evaluator;

namespace detail {

template <brindle::Op op>
struct Kernel;  // no definition: a variant without a kernel

#define KORVA_KERNEL(tag)                                            \
  template <>                                                        \
  struct Kernel<brindle::Op::tag> {                                  \
    static Result<Panel> run(const brindle::Expr& e, Evaluator& ev); \
  }

// eval.cpp: leaves, the element-wise family (computed as one program), shift.
KORVA_KERNEL(Data);
KORVA_KERNEL(Const);
KORVA_KERNEL(Gt);
KORVA_KERNEL(Lt);
KORVA_KERNEL(Ge);
KORVA_KERNEL(Le);
KORVA_KERNEL(And);
KORVA_KERNEL(Or);
KORVA_KERNEL(Not);
KORVA_KERNEL(Add);
KORVA_KERNEL(Sub);
KORVA_KERNEL(Mul);
KORVA_KERNEL(Div);
KORVA_KERNEL(Neg);
KORVA_KERNEL(Ceil);
KORVA_KERNEL(Mask);
KORVA_KERNEL(Shift);
// eval_series.cpp: time series, technical indicators, signals, cross-section.
KORVA_KERNEL(Average);
KORVA_KERNEL(Ema);
KORVA_KERNEL(Std);
KORVA_KERNEL(Rsi);
KORVA_KERNEL(PctChange);
KORVA_KERNEL(Rise);
KORVA_KERNEL(Fall);
KORVA_KERNEL(RollingMax);
KORVA_KERNEL(Atr);
KORVA_KERNEL(Natr);
KORVA_KERNEL(WillR);
KORVA_KERNEL(Cci);
KORVA_KERNEL(StochK);
KORVA_KERNEL(StochD);
KORVA_KERNEL(AroonUp);
KORVA_KERNEL(AroonDown);
KORVA_KERNEL(Adx);
KORVA_KERNEL(PlusDi);
KORVA_KERNEL(MinusDi);
KORVA_KERNEL(Obv);
KORVA_KERNEL(Mfi);
KORVA_KERNEL(Vwap);
KORVA_KERNEL(Sustain);
KORVA_KERNEL(IsEntry);
KORVA_KERNEL(IsExit);
KORVA_KERNEL(IsLargest);
KORVA_KERNEL(IsSmallest);
KORVA_KERNEL(Rank);
KORVA_KERNEL(NormalizeRow);
// eval_groups.cpp: neutralization, industry groups, rebalancing, rotation.
KORVA_KERNEL(Neutralize);
KORVA_KERNEL(NeutralizeIndustry);
KORVA_KERNEL(IndustryRank);
KORVA_KERNEL(GroupbyCategory);
KORVA_KERNEL(Rebalance);
KORVA_KERNEL(HoldUntil);

#undef KORVA_KERNEL

// Runs the kernel of e's variant.
Result<Panel> run_kernel(const brindle::Expr& e, Evaluator& ev);

}  // namespace detail
}  // namespace korva
