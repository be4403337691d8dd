// The operator registry: one row per expression variant, in the variant order of `Op`.
//
// A row holds everything the language knows about an operator: its tree tag and fields
// (names, kinds, defaults), the brindle function names a call may use (the first is the
// one the printer writes), its infix symbol, its one-line summary, and the reference
// documentation of operator_docs.hpp. The JSON reader's variant table, the function and
// infix catalogues of the parser, printer and linter, the evaluator's field positions and
// the generated language reference are all derived from it, so adding an operator is
// adding its row here, its reference row, its kernel and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "brindle/expr.hpp"
#include "brindle/operator_docs.hpp"

namespace korva::brindle {

// One row describes one expression variant. kOperators keeps a row for every Op at the index equal
// to that Op's value, so operator_row can look a row up by a plain index.
struct OperatorRow {
  // This must equal the row's position in kOperators. The static_assert at the end of the file
  // enforces it, and operator_row depends on it.
  Op op;
  // The tree tag. Each row here sets it to the same spelling as the Op enumerator.
  std::string_view tag;
  // The order of this list matters: field_index returns positions within it. Reordering a shared
  // list such as kHlcN therefore moves the field positions of every variant that uses it.
  std::span<const FieldSpec> fields;
  // A non-empty list is what makes a row count as a function. function_order_complete then
  // requires its Op to appear exactly once in kFunctionOrder.
  std::span<const std::string_view> names;  // function names, canonical first; empty: no call
  std::string_view symbol;                  // the infix symbol; empty: not infix
  std::string_view summary;                 // one line of user documentation (functions)
};

namespace registry_detail {

using K = FieldKind;
using P = Presence;

// A required field. Only the name and kind are given, so every other FieldSpec member takes its
// default from FieldSpec's own declaration.
constexpr FieldSpec req(std::string_view name, FieldKind kind) {
  return {name, kind};
}
// An optional field with no default. The count and flag slots are filled with 0 and false only to
// reach the last slot, which receives `trailing` as passed.
constexpr FieldSpec opt(std::string_view name, FieldKind kind, bool trailing = false) {
  return {name, kind, P::Optional, 0, false, trailing};
}
// A Count field with a default value, e.g. def_count("d", 3) in kStochD. The flag slot stays false
// and the trailing slot is always true.
constexpr FieldSpec def_count(std::string_view name, std::uint64_t value) {
  return {name, K::Count, P::Defaulted, value, false, true};
}
// The same as def_count for a Flag field. Here the count slot is 0 and `value` goes into the bool
// slot, as with the two `true` defaults in kRank.
constexpr FieldSpec def_flag(std::string_view name, bool value) {
  return {name, K::Flag, P::Defaulted, 0, value, true};
}

// Field lists shared by several variants.
inline constexpr FieldSpec kData[] = {req("name", K::Text)};
// Each list below is shared by every row that names it. Editing a list changes the fields, and the
// field positions, of all those variants at once.
inline constexpr FieldSpec kConst[] = {req("value", K::Number)};
// The `of` plus `n` shape used by most single-series window operators, from Average to IsSmallest.
inline constexpr FieldSpec kOfN[] = {req("of", K::Subtree), req("n", K::Count)};
// The high/low/close inputs plus a window. It is shared by Atr, Natr, WillR, Cci, StochK, Adx,
// PlusDi and MinusDi.
inline constexpr FieldSpec kHlcN[] = {req("high", K::Subtree), req("low", K::Subtree),
                                      req("close", K::Subtree), req("n", K::Count)};
// This is kHlcN with a fifth field, so field_index(Op::StochD, "d") is 4. `d` defaults to 3 when
// omitted.
inline constexpr FieldSpec kStochD[] = {req("high", K::Subtree), req("low", K::Subtree),
                                        req("close", K::Subtree), req("n", K::Count),
                                        def_count("d", 3)};
// AroonUp reads only the high series, and kLowN is its mirror for AroonDown.
inline constexpr FieldSpec kHighN[] = {req("high", K::Subtree), req("n", K::Count)};
inline constexpr FieldSpec kLowN[] = {req("low", K::Subtree), req("n", K::Count)};
inline constexpr FieldSpec kObv[] = {req("close", K::Subtree), req("volume", K::Subtree)};
inline constexpr FieldSpec kHlcvN[] = {req("high", K::Subtree), req("low", K::Subtree),
                                       req("close", K::Subtree), req("volume", K::Subtree),
                                       req("n", K::Count)};
// `nsatisfy` is optional but, unlike the optional fields below, is not marked trailing.
inline constexpr FieldSpec kSustain[] = {req("of", K::Subtree), req("nwindow", K::Count),
                                         opt("nsatisfy", K::Count)};
inline constexpr FieldSpec kOf[] = {req("of", K::Subtree)};
inline constexpr FieldSpec kLR[] = {req("l", K::Subtree), req("r", K::Subtree)};
// Both flags default to true. This matches the Rank summary's "default true" for `pct` and
// `ascending`.
inline constexpr FieldSpec kRank[] = {req("of", K::Subtree), def_flag("pct", true),
                                      def_flag("ascending", true)};
inline constexpr FieldSpec kMask[] = {req("of", K::Subtree), req("by", K::Subtree)};
// Two required subtrees, then two optional fields without the trailing mark, then four optional
// numeric fields marked trailing.
inline constexpr FieldSpec kHoldUntil[] = {
    req("entry", K::Subtree),           req("exit", K::Subtree),
    opt("nstocks_limit", K::Count),     opt("rank", K::Subtree),
    opt("stop_loss", K::Number, true),  opt("take_profit", K::Number, true),
    opt("trail_stop", K::Number, true), opt("trail_stop_activation", K::Number, true)};
// Both optional fields are marked trailing. The summary describes refreshing either by calendar
// `freq` or by `on`.
inline constexpr FieldSpec kRebalance[] = {req("of", K::Subtree), opt("freq", K::Text, true),
                                           opt("on", K::Subtree, true)};
// `by` is a list of subtrees rather than a single one, since several factors may be regressed
// against.
inline constexpr FieldSpec kNeutralize[] = {req("of", K::Subtree), req("by", K::SubtreeList),
                                            def_flag("add_const", true)};
inline constexpr FieldSpec kNeutralizeIndustry[] = {req("of", K::Subtree),
                                                    def_flag("add_const", true)};
inline constexpr FieldSpec kIndustryRank[] = {req("of", K::Subtree),
                                              opt("categories", K::TextList, true)};
inline constexpr FieldSpec kGroupby[] = {req("of", K::Subtree), req("agg", K::Text)};

// Function names, canonical first.
inline constexpr std::string_view kNone[] = {""};
// Two spellings for Average. "sma" comes first, so it is the name the printer writes, and
// "average" is also accepted in calls.
inline constexpr std::string_view kSma[] = {"sma", "average"};
inline constexpr std::string_view kEma[] = {"ema"};
inline constexpr std::string_view kStd[] = {"std"};
inline constexpr std::string_view kRsi[] = {"rsi"};
inline constexpr std::string_view kPctChange[] = {"pct_change"};
inline constexpr std::string_view kRise[] = {"rise"};
inline constexpr std::string_view kFall[] = {"fall"};
inline constexpr std::string_view kShift[] = {"shift"};
inline constexpr std::string_view kRollingMax[] = {"rolling_max"};
inline constexpr std::string_view kAtr[] = {"atr"};
inline constexpr std::string_view kNatr[] = {"natr"};
inline constexpr std::string_view kWillr[] = {"willr"};
inline constexpr std::string_view kCci[] = {"cci"};
inline constexpr std::string_view kStochKName[] = {"stoch_k"};
inline constexpr std::string_view kStochDName[] = {"stoch_d"};
inline constexpr std::string_view kAroonUp[] = {"aroon_up"};
inline constexpr std::string_view kAroonDown[] = {"aroon_down"};
inline constexpr std::string_view kAdx[] = {"adx"};
inline constexpr std::string_view kPlusDi[] = {"plus_di"};
inline constexpr std::string_view kMinusDi[] = {"minus_di"};
inline constexpr std::string_view kObvName[] = {"obv"};
inline constexpr std::string_view kMfi[] = {"mfi"};
inline constexpr std::string_view kVwap[] = {"vwap"};
inline constexpr std::string_view kIsLargest[] = {"is_largest"};
inline constexpr std::string_view kIsSmallest[] = {"is_smallest"};
inline constexpr std::string_view kSustainName[] = {"sustain"};
inline constexpr std::string_view kIsEntry[] = {"is_entry"};
inline constexpr std::string_view kIsExit[] = {"is_exit"};
inline constexpr std::string_view kCeil[] = {"ceil"};
inline constexpr std::string_view kRankName[] = {"rank"};
inline constexpr std::string_view kMaskName[] = {"mask"};
inline constexpr std::string_view kNormalizeRow[] = {"normalize_row"};
inline constexpr std::string_view kHoldUntilName[] = {"hold_until"};
inline constexpr std::string_view kRebalanceName[] = {"rebalance"};
inline constexpr std::string_view kNeutralizeName[] = {"neutralize"};
inline constexpr std::string_view kNeutralizeIndustryName[] = {"neutralize_industry"};
inline constexpr std::string_view kIndustryRankName[] = {"industry_rank"};
inline constexpr std::string_view kGroupbyName[] = {"groupby_category"};

// This is a zero-length view over kNone, so names.empty() is true. kNone holds one element because
// a zero-size array is ill-formed in C++. Its content is never read through this span.
constexpr std::span<const std::string_view> no_names() {
  return std::span<const std::string_view>(kNone, 0);
}

// A variant without a call form, an infix operator, a function.
constexpr OperatorRow plain(Op op, std::string_view tag, std::span<const FieldSpec> fields) {
  // Both the symbol and the summary are empty. Data, Const, Not and Neg are built this way, so
  // they have no call name and no infix symbol here.
  return {op, tag, fields, no_names(), {}, {}};
}
constexpr OperatorRow infix(Op op, std::string_view tag, std::string_view symbol) {
  // Every infix row shares the two-subtree list kLR ("l", "r"). It gets no function names and no
  // summary, so function_order_complete skips it.
  return {op, tag, kLR, no_names(), symbol, {}};
}
constexpr OperatorRow fn(Op op, std::string_view tag, std::span<const FieldSpec> fields,
                         std::span<const std::string_view> names, std::string_view summary) {
  // Function rows carry names and a summary but never an infix symbol.
  return {op, tag, fields, names, {}, summary};
}

}  // namespace registry_detail

// The row table is built by an immediately invoked constexpr lambda. Its entries must follow the
// declaration order of Op, not the catalogue order. For example, Fall comes after Vwap here but
// straight after Rise in kFunctionOrder.
inline constexpr std::array<OperatorRow, kVariantCount> kOperators = [] {
  using namespace registry_detail;
  // The number of rows must match kVariantCount, taken from expr.hpp. If fewer rows are listed,
  // the remaining array elements are value-initialized. Their op would then mismatch the index, so
  // rows_in_variant_order fails.
  return std::array<OperatorRow, kVariantCount>{{
      plain(Op::Data, "Data", kData),
      plain(Op::Const, "Const", kConst),
      fn(Op::Average, "Average", kOfN, kSma, "Simple moving average of `of` over `n` days."),
      fn(Op::Ema, "Ema", kOfN, kEma, "Exponential moving average of `of` over `n` days."),
      fn(Op::Std, "Std", kOfN, kStd, "Rolling standard deviation of `of` over `n` days."),
      fn(Op::Rsi, "Rsi", kOfN, kRsi, "Relative Strength Index of `of` over `n` days."),
      fn(Op::PctChange, "PctChange", kOfN, kPctChange, "Percentage change of `of` over `n` days."),
      fn(Op::Rise, "Rise", kOfN, kRise, "1 where `of` rose for `n` consecutive days, else 0."),
      fn(Op::Shift, "Shift", kOfN, kShift, "`of` lagged forward by `n` days."),
      fn(Op::RollingMax, "RollingMax", kOfN, kRollingMax, "Rolling maximum of `of` over `n` days."),
      fn(Op::Atr, "Atr", kHlcN, kAtr, "Average True Range over `n` days from high/low/close."),
      fn(Op::Natr, "Natr", kHlcN, kNatr, "Normalized ATR (percent) over `n` days."),
      fn(Op::WillR, "WillR", kHlcN, kWillr, "Williams %R over `n` days."),
      fn(Op::Cci, "Cci", kHlcN, kCci, "Commodity Channel Index over `n` days."),
      fn(Op::StochK, "StochK", kHlcN, kStochKName, "Stochastic %K over `n` days."),
      fn(Op::StochD, "StochD", kStochD, kStochDName,
         "Stochastic %D: `d`-day average of %K over `n` days (d defaults to 3)."),
      fn(Op::AroonUp, "AroonUp", kHighN, kAroonUp, "Aroon Up over `n` days from high."),
      fn(Op::AroonDown, "AroonDown", kLowN, kAroonDown, "Aroon Down over `n` days from low."),
      fn(Op::Adx, "Adx", kHlcN, kAdx, "Average Directional Index over `n` days."),
      fn(Op::PlusDi, "PlusDi", kHlcN, kPlusDi, "Plus Directional Indicator (+DI) over `n` days."),
      fn(Op::MinusDi, "MinusDi", kHlcN, kMinusDi,
         "Minus Directional Indicator (-DI) over `n` days."),
      fn(Op::Obv, "Obv", kObv, kObvName, "On-Balance Volume from close and volume."),
      fn(Op::Mfi, "Mfi", kHlcvN, kMfi, "Money Flow Index over `n` days."),
      fn(Op::Vwap, "Vwap", kHlcvN, kVwap,
         "Volume-Weighted Average Price over `n` days from high/low/close/volume."),
      fn(Op::Fall, "Fall", kOfN, kFall, "1 where `of` fell for `n` consecutive days, else 0."),
      fn(Op::IsLargest, "IsLargest", kOfN, kIsLargest,
         "1 for the `n` highest values per row (cross-section), else 0."),
      fn(Op::IsSmallest, "IsSmallest", kOfN, kIsSmallest,
         "1 for the `n` lowest values per row (cross-section), else 0."),
      fn(Op::Sustain, "Sustain", kSustain, kSustainName,
         "1 where `of` held true at least `nsatisfy` times within the last `nwindow` rows."),
      fn(Op::IsEntry, "IsEntry", kOf, kIsEntry,
         "1 on the row where `of` turns false->true (rising edge)."),
      fn(Op::IsExit, "IsExit", kOf, kIsExit,
         "1 on the row where `of` turns true->false (falling edge)."),
      infix(Op::Gt, "Gt", ">"),
      infix(Op::Lt, "Lt", "<"),
      infix(Op::Ge, "Ge", ">="),
      infix(Op::Le, "Le", "<="),
      infix(Op::And, "And", "and"),
      infix(Op::Or, "Or", "or"),
      plain(Op::Not, "Not", kOf),
      infix(Op::Add, "Add", "+"),
      infix(Op::Sub, "Sub", "-"),
      infix(Op::Mul, "Mul", "*"),
      infix(Op::Div, "Div", "/"),
      plain(Op::Neg, "Neg", kOf),
      fn(Op::Ceil, "Ceil", kOf, kCeil, "Ceiling of `of`."),
      fn(Op::Rank, "Rank", kRank, kRankName,
         "Cross-sectional rank of `of` per row; `pct` for 0..1 percentile (default true), "
         "`ascending` sets direction (default true)."),
      fn(Op::Mask, "Mask", kMask, kMaskName,
         "`of` kept only where `by` is true; elsewhere dropped."),
      fn(Op::NormalizeRow, "NormalizeRow", kOf, kNormalizeRow,
         "Scale each row so gross weight (sum of |w|) is 1 \u2014 turns a raw signal into "
         "explicit portfolio weights. NaN preserved; zero rows unchanged."),
      fn(Op::HoldUntil, "HoldUntil", kHoldUntil, kHoldUntilName,
         "Stateful rotation: enter on `entry`, exit on `exit`, hold up to `nstocks_limit` "
         "(prioritised by `rank`), with optional "
         "stop_loss/take_profit/trail_stop/trail_stop_activation."),
      fn(Op::Rebalance, "Rebalance", kRebalance, kRebalanceName,
         "Hold `of`, refreshing on calendar `freq` (W/ME/QE) or on dates where `on` is true."),
      fn(Op::Neutralize, "Neutralize", kNeutralize, kNeutralizeName,
         "Cross-sectionally regress `of` against the `by` factors, optionally adding a "
         "constant (default true)."),
      fn(Op::NeutralizeIndustry, "NeutralizeIndustry", kNeutralizeIndustry, kNeutralizeIndustryName,
         "Neutralize `of` within each industry/sector (add_const defaults to true)."),
      fn(Op::IndustryRank, "IndustryRank", kIndustryRank, kIndustryRankName,
         "Rank `of` within each industry, optionally limited to `categories`."),
      fn(Op::GroupbyCategory, "GroupbyCategory", kGroupby, kGroupbyName,
         "Aggregate `of` within each industry using `agg` (e.g. mean)."),
  }};
}();

// The order of the function catalogue (what the parser, printer and linter walk, and the
// order the reference lists functions in within a category).
inline constexpr Op kFunctionOrder[] = {
    Op::Average,      Op::Ema,
    Op::Std,          Op::Rsi,
    Op::PctChange,    Op::Rise,
    Op::Fall,         Op::Shift,
    Op::RollingMax,   Op::Atr,
    Op::Natr,         Op::WillR,
    Op::Cci,          Op::StochK,
    Op::StochD,       Op::AroonUp,
    Op::AroonDown,    Op::Adx,
    Op::PlusDi,       Op::MinusDi,
    Op::Obv,          Op::Mfi,
    Op::Vwap,         Op::IsLargest,
    Op::IsSmallest,   Op::Sustain,
    Op::IsEntry,      Op::IsExit,
    Op::Ceil,         Op::Rank,
    Op::Mask,         Op::NormalizeRow,
    Op::HoldUntil,    Op::Rebalance,
    Op::Neutralize,   Op::NeutralizeIndustry,
    Op::IndustryRank, Op::GroupbyCategory,
};

// This is a direct index by the enumerator's numeric value, with no search. It is correct only
// because the static_assert below proves that row i holds Op i.
constexpr const OperatorRow& operator_row(Op op) {
  return kOperators[static_cast<std::size_t>(op)];
}

// The position of field `name` of variant `op`; compile-time uses fail to compile when
// the variant has no such field.
consteval std::size_t field_index(Op op, std::string_view name) {
  // The search uses the variant's own field list, in declaration order.
  const auto fields = operator_row(op).fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // It returns the first name that matches. For Op::Average with "n", the list kOfN is {of, n},
    // so the result is 1. For Op::Sustain with "nsatisfy", the result is 2.
    if (fields[i].name == name) return i;
  }
  throw "no such field";  // not a constant expression: a compile error at the call
}

namespace registry_detail {

// For every index, this checks both this table and the reference table kOperatorDocs. That keeps
// the two tables aligned with Op, and with each other, at the same positions.
consteval bool rows_in_variant_order() {
  for (std::size_t i = 0; i < kOperators.size(); ++i) {
    if (kOperators[i].op != static_cast<Op>(i)) return false;
    if (kOperatorDocs[i].op != static_cast<Op>(i)) return false;
  }
  return true;
}

// Every function row is in the catalogue order exactly once, and nothing else is.
consteval bool function_order_complete() {
  // Only rows with call names are counted. This count is compared with the catalogue length at the
  // end.
  std::size_t functions = 0;
  for (const OperatorRow& row : kOperators) {
    // Infix and plain rows have no names. They are skipped, and a single occurrence of them in
    // kFunctionOrder is only caught by the final size check.
    if (row.names.empty()) continue;
    ++functions;
    std::size_t seen = 0;
    // The bool comparison adds 1 per match. A function listed twice gives seen == 2, and a missing
    // one gives 0; either returns false.
    for (Op op : kFunctionOrder) seen += op == row.op;
    if (seen != 1) return false;
  }
  // Each function appears exactly once, so equal sizes leave no room for extra entries. Adding
  // Op::Not to the order, for instance, would make 39 entries against 38 functions and fail.
  return functions == std::size(kFunctionOrder);
}

}  // namespace registry_detail

// A row out of order becomes a compile error rather than a wrong lookup in operator_row.
static_assert(registry_detail::rows_in_variant_order(),
              "registry rows and reference rows follow the Op order");
// A function row added without a kFunctionOrder entry, or listed twice, fails to build here.
static_assert(registry_detail::function_order_complete(),
              "every function appears once in kFunctionOrder");

}  // namespace korva::brindle
