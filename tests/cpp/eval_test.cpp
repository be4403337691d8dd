/*
 * Tests eval on arithmetic, logic, unary and shift operators over a fixture with two panels: close
 * on dates 1 to 3 for A and B, and x on dates 2 to 4 for B only. The cases pin error texts and
 * their precedence, how Const operands act as scalars, how two panels are aligned, and that leaf
 * panels share cells with the context while the operators shown never write to them. Storage
 * counters check that operands already on one grid are not copied.
 */
#include "core/eval.hpp"

#include <gtest/gtest.h>

#include "expr_builders.hpp"
#include "test_util.hpp"

namespace korva {
namespace {

using brindle::Expr;
using brindle::ExprPtr;
using brindle::Op;
using testing::constant;
using testing::data;
using testing::make_panel;
using testing::node;
using testing::ptr;
using testing::same_cells;
constexpr double N = kNaN;

class EvalTest : public ::testing::Test {
 protected:
  EvalTest() {
    ctx.panels.emplace("close", make_panel({1, 2, 3}, {"A", "B"}, {{1, 2}, {3, 0}, {N, -4}}));
    ctx.panels.emplace("x", make_panel({2, 3, 4}, {"B"}, {{10}, {20}, {30}}));
  }
  // Evaluates against the fixture's context and returns "<ok>" or the error's display string.
  std::string error_of(const Expr& e) {
    auto r = eval(e, ctx);
    return r ? "<ok>" : r.error().display();
  }
  EvalContext ctx;
};

TEST_F(EvalTest, DataLeafIsAnIndependentCopy) {
  auto r = eval(node(Op::Add, data("close"), data("close")), ctx);
  ASSERT_TRUE(r);
  // The sum doubles each cell, NaN stays NaN, and the context's close keeps its original values.
  EXPECT_TRUE(same_cells(r->data, {{2, 4}, {6, 0}, {N, -8}}));
  EXPECT_TRUE(same_cells(ctx.panels.at("close").data, {{1, 2}, {3, 0}, {N, -4}}));
}

TEST_F(EvalTest, LeavesShareTheContextCellsAndOperatorsNeverWriteThem) {
  const Matrix& close = ctx.panels.at("close").data;
  auto leaf = eval(*data("close"), ctx);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->data.shares_cells_with(close));
  // Operators that work in place on their operand (scalar sides, not, ceil, neg) write
  // fresh cells when the operand is a shared leaf.
  const ExprPtr exprs[] = {
      ptr(node(Op::Mul, data("close"), constant(2))),
      ptr(node(Op::Sub, constant(1), data("close"))),
      ptr(node(Op::Neg, data("close"))),
      ptr(node(Op::Not, data("close"))),
      ptr(node(Op::Ceil, data("close"))),
      ptr(node(Op::Shift, data("close"), std::size_t{0})),
  };
  for (const ExprPtr& e : exprs) {
    auto r = eval(*e, ctx);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->data.shares_cells_with(close));
  }
  EXPECT_TRUE(same_cells(close, {{1, 2}, {3, 0}, {N, -4}}));
}

TEST_F(EvalTest, OperandsOnOneGridAreReadInPlace) {
  // close + close allocates its result and nothing else.
  reset_storage_peak();
  // Peak minus the bytes live before the call counts only what eval allocates, so copying either
  // operand would push it past the result's 64 bytes.
  const std::size_t live = storage_stats().live_bytes;
  auto r = eval(node(Op::Add, data("close"), data("close")), ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(storage_stats().peak_bytes - live, 64u);  // 6 doubles in one 64-byte line
}

TEST_F(EvalTest, Errors) {
  struct Case {
    const char* name;
    ExprPtr expr;
    std::string message;
  };
  // Const values appear in messages in shortest positional form, e.g. 1e21 as all its digits; with
  // two unknown series the left one is reported.
  Case cases[] = {
      {"unknown series is case-sensitive", data("Close"), "eval error: unknown series 'Close'"},
      {"bare const at top", constant(2.0), "eval error: bare Const 2 not allowed at top level"},
      {"const under neg", ptr(node(Op::Neg, constant(0.5))),
       "eval error: bare Const 0.5 not allowed at top level"},
      {"const in and", ptr(node(Op::And, data("close"), constant(-3.25))),
       "eval error: bare Const -3.25 not allowed at top level"},
      {"const in mask", ptr(node(Op::Mask, data("close"), constant(1e21))),
       "eval error: bare Const 1000000000000000000000 not allowed at top level"},
      {"both const", ptr(node(Op::Gt, constant(1), constant(2))),
       "eval error: both operands of a binary op are Const"},
      {"both const wins over unknown", ptr(node(Op::Add, constant(1), constant(2))),
       "eval error: both operands of a binary op are Const"},
      {"left error first", ptr(node(Op::Add, data("nope"), data("other"))),
       "eval error: unknown series 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(*c.expr), c.message);
  }
}

TEST_F(EvalTest, ConstOperandsBecomeScalarsOnTheirSide) {
  auto lhs = eval(node(Op::Sub, constant(1), data("close")), ctx);
  auto rhs = eval(node(Op::Sub, data("close"), constant(1)), ctx);
  auto gt = eval(node(Op::Gt, data("close"), constant(0)), ctx);
  auto div = eval(node(Op::Div, data("close"), constant(0)), ctx);
  ASSERT_TRUE(lhs && rhs && gt && div);
  // Const on the left gives 1 - close and on the right close - 1; NaN > 0 is false and yields 0,
  // and division by 0 follows IEEE rules: 0/0 and NaN/0 are NaN, -4/0 is -inf.
  EXPECT_TRUE(same_cells(lhs->data, {{0, -1}, {-2, 1}, {N, 5}}));
  EXPECT_TRUE(same_cells(rhs->data, {{0, 1}, {2, -1}, {N, -5}}));
  EXPECT_TRUE(same_cells(gt->data, {{1, 1}, {1, 0}, {0, 0}}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(same_cells(div->data, {{inf, inf}, {inf, N}, {N, -inf}}));
}

TEST_F(EvalTest, TwoPanelOperandsAlign) {
  auto r = eval(node(Op::Mul, data("close"), data("x")), ctx);
  ASSERT_TRUE(r);
  // Dates are the union and symbols the intersection: B's values meet on dates 2 and 3 (0 * 10, -4
  // * 20), and dates present in only one panel give NaN.
  EXPECT_EQ(r->dates, (Dates{1, 2, 3, 4}));
  EXPECT_EQ(r->symbols, (Symbols{"B"}));
  EXPECT_TRUE(same_cells(r->data, {{N}, {0}, {-80}, {N}}));
}

TEST_F(EvalTest, LogicAndUnaryRows) {
  auto cond = node(Op::Gt, data("close"), constant(1));
  auto r = eval(node(Op::Not, ptr(std::move(cond))), ctx);
  ASSERT_TRUE(r);
  // close > 1 is 0 for NaN, so Not turns that cell into 1; Neg then Ceil turns 0 into -0.0 and
  // leaves NaN alone.
  EXPECT_TRUE(same_cells(r->data, {{1, 0}, {0, 1}, {1, 1}}));
  auto c = eval(node(Op::Ceil, ptr(node(Op::Neg, data("close")))), ctx);
  ASSERT_TRUE(c);
  EXPECT_TRUE(same_cells(c->data, {{-1, -2}, {-3, -0.0}, {N, 4}}));
}

TEST_F(EvalTest, ShiftRow) {
  auto zero = eval(node(Op::Shift, data("close"), std::uint64_t{0}), ctx);
  auto big = eval(node(Op::Shift, data("close"), std::uint64_t{3}), ctx);
  ASSERT_TRUE(zero && big);
  EXPECT_EQ(zero->dates, (Dates{1, 2, 3}));
  EXPECT_TRUE(same_cells(zero->data, {{1, 2}, {3, 0}, {N, -4}}));
  EXPECT_EQ(big->dates, (Dates{1, 2, 3}));
  // A shift of 0 returns the cells unchanged, and a shift of at least the row count leaves every
  // cell NaN while keeping all dates.
  EXPECT_TRUE(same_cells(big->data, {{N, N}, {N, N}, {N, N}}));
}

TEST(RenderConst, ShortestPositional) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{2.0, "2"},   {0.5, "0.5"},       {-3.25, "-3.25"}, {1e21, "1000000000000000000000"},
               {0.1, "0.1"}, {1e-7, "0.0000001"}};
  // Each value is written in its shortest form without an exponent, however large or small.
  for (const auto& c : cases) EXPECT_EQ(render_const(c.v), c.text);
}

}  // namespace
}  // namespace korva
