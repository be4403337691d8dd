// What the language reference says about each operator beyond its one-line summary: its
// category, what it computes, its warm-up rows, how it treats NaN, and an example. One row
// per expression variant, in the variant order of expr.hpp (checked at compile time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindle/expr.hpp"

namespace korva::brindle {

// The reference's sections, in the order it shows them.
enum class Category : std::uint8_t {
  // Two rows, Data and Const. Neither has warm-up rows, and Const is accepted only as a direct
  // operand of the eight arithmetic and comparison symbols.
  Series,        // series names and number literals
  // Six rows: Add, Sub, Mul, Div, Neg and Ceil. Neg is the unary minus, and its row documents that
  // negating a literal, as in `x * -2`, fails to evaluate.
  Arithmetic,    // + - * / unary -, ceil
  // Four rows, Gt, Lt, Ge and Le, with identical nan_rule texts. A cell where either side is NaN
  // gives 0.0, never NaN, which is why `>=` is not the negation of `<`.
  Comparison,    // > < >= <=
  // Four rows: And, Or, Not and Mask. Each treats a cell as true only when it equals exactly 1.0,
  // so NaN, 0.5 or 2 count as false.
  Logic,         // and or not, mask
  // Nine rows: Average, Ema, Std, Rsi, PctChange, Rise, Shift, RollingMax and Fall. Fall stands
  // apart from Rise in the table because rows follow variant order, not category order.
  TimeSeries,    // windows over one series' own past: sma, ema, std, ...
  // Fourteen rows, from Atr to Vwap. aroon_up and aroon_down take one series. The others take
  // close plus high, low and/or volume, read at close's row and column positions with no
  // alignment, so a smaller input fails.
  Technical,     // indicators from high/low/close(/volume)
  // Three rows, Sustain, IsEntry and IsExit. Each states "Never NaN" in its nan_rule, because any
  // cell other than exactly 1.0 counts as false.
  Signal,        // edges and persistence of conditions
  // Five rows: IsLargest, IsSmallest, Rank, NormalizeRow and Neutralize. Each handles every date
  // on its own, across symbols, and so has no warm-up rows.
  CrossSection,  // across the symbols of one date
  // Three rows: NeutralizeIndustry, IndustryRank and GroupbyCategory. Each quotes the message it
  // fails with when the Market has no industry map, and puts unlisted symbols in one shared group.
  Industry,      // within industries (needs an industry map)
  // Two rows, HoldUntil and Rebalance. HoldUntil's stops require a series named `close`, and
  // Rebalance needs exactly one of `freq` and `on`.
  Portfolio,     // rebalancing and rotation
};

// One reference entry. Every text member is a string_view into a string literal, so the whole
// table is constexpr and its text has static storage.
struct OperatorDoc {
  // Must equal the row's index cast to Op, which the check at the end of the file enforces. A row
  // can therefore be found by indexing kOperatorDocs with the Op value.
  Op op;
  // Picks the reference section that lists the operator. Rows of one category need not be
  // adjacent: Fall follows the Technical rows.
  Category category;
  // For functions it opens with the call form in backticks, with defaults written as `d=3`. It
  // also quotes exact failure texts such as "bad freq '…'" or "unknown series 'name'".
  std::string_view description;  // what it computes: a few sentences, Markdown
  // Reads "none", sometimes with a parenthesised note, when no leading row is NaN. Otherwise it
  // counts rows from the first row or from s, the symbol's first finite row; for example, "The
  // first n − 1 rows" for std.
  std::string_view warmup;       // which leading rows are NaN, or how the start behaves
  // Also records where a result can never be NaN, and whether infinities are skipped, counted as
  // values or treated like NaN.
  std::string_view nan_rule;     // how NaN (and infinities) in the inputs are treated
  // Binary operations are fully parenthesised. Longer calls are broken over lines with two-space
  // indentation and the closing parenthesis on its own line, as in the sustain, mask and
  // hold_until rows.
  std::string_view example;      // a short brindle expression using the operator
};

// The length is kVariantCount, so a surplus row fails to compile. A missing trailing row would be
// value-initialised with op equal to Op{0}, which the order check rejects at every index but 0.
// The 52 rows below therefore fix the variant count at 52.
inline constexpr std::array<OperatorDoc, kVariantCount> kOperatorDocs = {{
    {Op::Data, Category::Series,
     "A series name such as `close` reads the input panel of that name (one row per date, one "
     "column per symbol), with its own dates and symbols. Names are matched exactly and "
     "case-sensitively; an unknown name fails with \"unknown series 'name'\".",
     "none", "Values are passed through as given; NaN marks a missing value.", "close"},
    {Op::Const, Category::Series,
     "A number literal such as `2` or `0.5`. It may only be a direct operand of `+ - * / > < >= "
     "<=`, where it is applied to every cell of the other operand (whose dates and symbols are "
     "kept); anywhere else (alone, as a function's series argument, under "
     "`and`/`or`/`not`/`mask`, under unary `-`) evaluation fails with \"bare Const … not "
     "allowed at top level\", and an operator with two literal operands fails with \"both "
     "operands of a binary op are Const\". So `x > -1` fails (it negates a literal): write `(x + "
     "1) > 0`. Window lengths and other numeric function arguments are plain arguments, not "
     "constants.",
     "none",
     "A literal is never NaN; the operator's own rule applies cell by cell (`x + 1` is NaN where "
     "`x` is NaN, `x > 0` is 0.0 there).",
     "(close * 2)"},
    {Op::Average, Category::TimeSeries,
     "`sma(of, n)` (alias `average`): simple moving average of each symbol over the last `n` "
     "rows: the mean of the non-NaN values of rows t − n + 1 … t (cut short at the first "
     "row), provided at least max(⌊n/2⌋, 1) of them are present, else NaN. `n = 0` gives an "
     "expanding mean over all rows so far.",
     "The first max(⌊n/2⌋, 1) − 1 rows (rows 0–8 for n = 20) when the data has no gaps: "
     "early rows already average the shorter window available.",
     "NaN is skipped and only shrinks the divisor; a row is NaN when fewer than max(⌊n/2⌋, 1) "
     "non-NaN values remain in its window. Infinities count as values and enter the sum.",
     "sma(close, 20)"},
    {Op::Ema, Category::TimeSeries,
     "`ema(of, n)`: exponential moving average with α = 2 / (n + 1). Per symbol it is seeded at "
     "row s + n − 1 (s = the first row with a finite value) with the simple mean of rows s … "
     "s + n − 1, then y_t = y_{t−1} × (1 − α) + x_t × α.",
     "All rows before s + n − 1, i.e. the first n − 1 rows from the first finite value; a "
     "column with fewer than n rows from s, or n = 0, is all NaN.",
     "Leading NaN delay the start. After the seed a non-finite x_t is replaced by y_{t−1}, so "
     "gaps carry the average forward; but a NaN inside the seed window makes the seed, and every "
     "later row of that symbol, NaN.",
     "ema(close, 20)"},
    {Op::Std, Category::TimeSeries,
     "`std(of, n)`: rolling population standard deviation (divisor n, not n − 1) of each "
     "symbol's last `n` rows.",
     "The first n − 1 rows; n = 0 or n greater than the number of rows gives all NaN.",
     "Nothing is skipped: a window holding any non-finite value (NaN or ±inf) is NaN.",
     "std(close, 20)"},
    {Op::Rsi, Category::TimeSeries,
     "`rsi(of, n)`: Wilder's relative strength index on a 0–100 scale, 100 − 100 / (1 + RS) "
     "with RS = average gain / average loss of the one-row changes. Both averages start as the "
     "plain means of the first n changes after the symbol's first finite value and then follow "
     "Wilder's smoothing avg = (avg × (n − 1) + current) / n. No losses gives 100, so a flat "
     "series reads 100, not 50.",
     "All rows before s + n (s = the first row with a finite value), i.e. the first n rows from "
     "it, since n + 1 values are needed; n = 0 gives all NaN.",
     "Leading NaN delay the start. Later, a change involving a NaN or infinite value counts as 0 "
     "(a gap costs the changes into and out of it) and the smoothing carries on.",
     "rsi(close, 14)"},
    {Op::PctChange, Category::TimeSeries,
     "`pct_change(of, n)`: (x_t − x_{t−n}) / x_{t−n}, the change against the row `n` rows "
     "earlier as a fraction (0.05 is +5 %).",
     "The first n rows.",
     "NaN on either side gives NaN; x_{t−n} = 0 gives ±inf (NaN for 0 / 0). n = 0 gives 0.0 "
     "wherever x is finite and non-zero.",
     "pct_change(close, 5)"},
    {Op::Rise, Category::TimeSeries,
     "`rise(of, n)`: 1.0 where x_t > x_{t−n} (higher than `n` rows earlier), else 0.0. Only the "
     "two end points are compared; the rows in between need not rise.",
     "No NaN rows: the first n rows are 0.0 (n = 0 gives 0.0 everywhere).",
     "A comparison with NaN is false: 0.0 where either value is NaN. Never NaN.", "rise(close, 1)"},
    {Op::Shift, Category::TimeSeries,
     "`shift(of, n)`: the value `n` rows earlier (row t holds x_{t−n}), a lag that keeps "
     "signals free of look-ahead. `n = 0` returns the input unchanged.",
     "The first n rows; n at least the number of rows gives all NaN.",
     "Values are moved as they are; NaN stays NaN.", "shift(close, 1)"},
    {Op::RollingMax, Category::TimeSeries,
     "`rolling_max(of, n)`: the largest value of each symbol's last `n` rows (t − n + 1 … t).",
     "The first n − 1 rows; n = 0 or n greater than the number of rows gives all NaN.",
     "Nothing is skipped: a window holding a NaN is NaN. Infinities are ordinary values.",
     "rolling_max(high, 20)"},
    {Op::Atr, Category::Technical,
     "`atr(high, low, close, n)`: average true range in price units, Wilder's smoothing of TR_t = "
     "max(high − low, |high − close_{t−1}|, |low − close_{t−1}|). The first value, at "
     "row s + n (s is the symbol's first row with a finite close), is the mean of the true ranges "
     "of rows s + 1 … s + n; then ATR_t = (ATR_{t−1} × (n − 1) + TR_t) / n. `high` and "
     "`low` are read at the row and column position of `close` (no alignment; an input smaller "
     "than `close` fails) and the result has `close`'s dates and symbols.",
     "All rows before s + n: the first n rows from the first finite close (a symbol that starts "
     "late warms up from its own first price); n = 0 gives all NaN.",
     "Within a true range a NaN term is ignored (TR is NaN only when all three terms are); a NaN "
     "true range that enters the smoothing stays NaN for all later rows.",
     "atr(high, low, close, 14)"},
    {Op::Natr, Category::Technical,
     "`natr(high, low, close, n)`: normalised ATR, ATR × 100 / close, the average true range as "
     "a percentage of the close. `high` and `low` are read at the row and column position of "
     "`close` (no alignment; an input smaller than `close` fails) and the result has `close`'s "
     "dates and symbols.",
     "As ATR: all rows before s + n, i.e. the first n rows from the first finite close; n = 0 "
     "gives all NaN.",
     "As ATR; in addition NaN where the ATR is not finite, where close is 0 or where close is NaN.",
     "natr(high, low, close, 14)"},
    {Op::WillR, Category::Technical,
     "`willr(high, low, close, n)`: Williams %R from −100 to 0, (HH − close) × −100 / (HH "
     "− LL) with HH the highest high and LL the lowest low of the last `n` rows. `high` and "
     "`low` are read at the row and column position of `close` (no alignment; an input smaller "
     "than `close` fails) and the result has `close`'s dates and symbols.",
     "The first n − 1 rows (no start-row rule: the rolling windows alone decide); n = 0 or n "
     "greater than the number of rows gives all NaN.",
     "NaN when the window holds a NaN high or low, when HH = LL (a flat window) or when close is "
     "not finite.",
     "willr(high, low, close, 14)"},
    {Op::Cci, Category::Technical,
     "`cci(high, low, close, n)`: commodity channel index, (TP − mean) / (0.015 × mean "
     "absolute deviation) over the last `n` typical prices TP = (high + low + close) / 3; "
     "unbounded around 0. `high` and `low` are read at the row and column position of `close` (no "
     "alignment; an input smaller than `close` fails) and the result has `close`'s dates and "
     "symbols.",
     "All rows before s + n − 1 (s is the symbol's first row with a finite close), i.e. the "
     "first n − 1 rows from it; n = 0 gives all NaN.",
     "A window holding a non-finite typical price is NaN, and so is a window with zero mean "
     "deviation (all typical prices equal).",
     "cci(high, low, close, 20)"},
    {Op::StochK, Category::Technical,
     "`stoch_k(high, low, close, n)`: stochastic %K from 0 to 100, (close − LL) × 100 / (HH "
     "− LL) with HH the highest high and LL the lowest low of the last `n` rows. `high` and "
     "`low` are read at the row and column position of `close` (no alignment; an input smaller "
     "than `close` fails) and the result has `close`'s dates and symbols.",
     "The first n − 1 rows (the rolling windows alone decide); n = 0 or n greater than the "
     "number of rows gives all NaN.",
     "NaN when the window holds a NaN high or low, when HH = LL (a flat window) or when close is "
     "not finite.",
     "stoch_k(high, low, close, 14)"},
    {Op::StochD, Category::Technical,
     "`stoch_d(high, low, close, n, d=3)`: stochastic %D, the `d`-row simple mean of %K over `n` "
     "rows; `d` defaults to 3. `high` and `low` are read at the row and column position of "
     "`close` (no alignment; an input smaller than `close` fails) and the result has `close`'s "
     "dates and symbols.",
     "d − 1 rows after each symbol's first finite %K, i.e. the first n + d − 2 rows when the "
     "data has no gaps; d = 0 gives all NaN.",
     "Nothing is skipped: a row is NaN unless all d %K values of its window are finite.",
     "stoch_d(high, low, close, 14, d=3)"},
    {Op::AroonUp, Category::Technical,
     "`aroon_up(high, n)`: 100 × (n − rows since the highest `high`) / n over the n + 1 rows t "
     "− n … t: 100 when the latest row is the highest, 0 when the oldest row of the window "
     "is. Ties go to the most recent row. The result has the input's dates and symbols.",
     "All rows before s + n (s = the first row with a finite value), i.e. the first n rows from "
     "it; n = 0 gives all NaN.",
     "A window holding a non-finite value is NaN.", "aroon_up(high, 25)"},
    {Op::AroonDown, Category::Technical,
     "`aroon_down(low, n)`: 100 × (n − rows since the lowest `low`) / n over the n + 1 rows t "
     "− n … t: 100 when the latest row is the lowest, 0 when the oldest row of the window is. "
     "Ties go to the most recent row. The result has the input's dates and symbols.",
     "All rows before s + n (s = the first row with a finite value), i.e. the first n rows from "
     "it; n = 0 gives all NaN.",
     "A window holding a non-finite value is NaN.", "aroon_down(low, 25)"},
    {Op::Adx, Category::Technical,
     "`adx(high, low, close, n)`: average directional index from 0 to 100, Wilder's smoothing "
     "over `n` rows of DX = |+DI − −DI| × 100 / (+DI + −DI) (0 when the sum is 0); the "
     "first ADX is the plain mean of the first n DX values. `high` and `low` are read at the row "
     "and column position of `close` (no alignment; an input smaller than `close` fails) and the "
     "result has `close`'s dates and symbols.",
     "All rows before s + 2n − 1 (s is the symbol's first row with a finite close), i.e. the "
     "first 2n − 1 rows from it; n = 0 gives all NaN.",
     "DX is NaN where +DI or −DI is (see `plus_di`), and a NaN that enters the smoothing stays "
     "NaN for all later rows.",
     "adx(high, low, close, 14)"},
    {Op::PlusDi, Category::Technical,
     "`plus_di(high, low, close, n)`: +DI from 0 to 100, smoothed +DM × 100 / smoothed true "
     "range (Wilder's smoothing over `n` rows, first value the mean of n rows), where +DM_t = "
     "high_t − high_{t−1} when that up-move is positive and larger than the down-move "
     "low_{t−1} − low_t, else 0. `high` and `low` are read at the row and column position of "
     "`close` (no alignment; an input smaller than `close` fails) and the result has `close`'s "
     "dates and symbols.",
     "All rows before s + n (s is the symbol's first row with a finite close), i.e. the first n "
     "rows from it; n = 0 gives all NaN.",
     "A NaN high or low makes that row's directional movement 0; a true range that is NaN (all "
     "three terms NaN) stays NaN in the smoothing; NaN where the smoothed true range is 0 or not "
     "finite.",
     "plus_di(high, low, close, 14)"},
    {Op::MinusDi, Category::Technical,
     "`minus_di(high, low, close, n)`: −DI from 0 to 100, smoothed −DM × 100 / smoothed true "
     "range (Wilder's smoothing over `n` rows, first value the mean of n rows), where −DM_t = "
     "low_{t−1} − low_t when that down-move is positive and larger than the up-move high_t "
     "− high_{t−1}, else 0. `high` and `low` are read at the row and column position of "
     "`close` (no alignment; an input smaller than `close` fails) and the result has `close`'s "
     "dates and symbols.",
     "All rows before s + n (s is the symbol's first row with a finite close), i.e. the first n "
     "rows from it; n = 0 gives all NaN.",
     "A NaN high or low makes that row's directional movement 0; a true range that is NaN (all "
     "three terms NaN) stays NaN in the smoothing; NaN where the smoothed true range is 0 or not "
     "finite.",
     "minus_di(high, low, close, 14)"},
    {Op::Obv, Category::Technical,
     "`obv(close, volume)`: on-balance volume, a running total that starts at the volume of the "
     "symbol's first row with a finite close and then adds the row's volume when close rose, "
     "subtracts it when close fell and keeps the total when close is unchanged. `volume` is read "
     "at the row and column position of `close` (no alignment; a smaller input fails).",
     "Only the rows before the first finite close; from there on every row has a value.",
     "A close change involving NaN leaves the total unchanged; a NaN volume on a row where the "
     "close moved makes that row and every later row NaN.",
     "obv(close, volume)"},
    {Op::Mfi, Category::Technical,
     "`mfi(high, low, close, volume, n)`: money flow index from 0 to 100, 100 − 100 / (1 + P / "
     "N), where P and N sum, over the last `n` rows, the money flow TP × volume (TP = (high + "
     "low + close) / 3) of rows whose TP rose (P) or fell (N) from the row before; N = 0 gives "
     "100. `high`, `low` and `volume` are read at the row and column position of `close` (no "
     "alignment; an input smaller than `close` fails) and the result has `close`'s dates and "
     "symbols.",
     "All rows before s + n (s is the symbol's first row with a finite close), i.e. the first n "
     "rows from it; n = 0 gives 100 from row s on.",
     "A row whose TP change is NaN (or zero) adds no flow; a NaN volume on a row whose TP moved "
     "makes every window containing that row NaN.",
     "mfi(high, low, close, volume, 14)"},
    {Op::Vwap, Category::Technical,
     "`vwap(high, low, close, volume, n)`: volume-weighted average price in price units, Σ(TP × "
     "volume) / Σ volume over the last `n` rows, TP = (high + low + close) / 3. `high`, `low` "
     "and `volume` are read at the row and column position of `close` (no alignment; an input "
     "smaller than `close` fails) and the result has `close`'s dates and symbols.",
     "All rows before s + n − 1 (s is the symbol's first row with a finite close), i.e. the "
     "first n − 1 rows from it; n = 0 gives all NaN.",
     "A window holding a non-finite TP or volume is NaN; a zero total volume gives NaN.",
     "vwap(high, low, close, volume, 20)"},
    {Op::Fall, Category::TimeSeries,
     "`fall(of, n)`: 1.0 where x_t < x_{t−n} (lower than `n` rows earlier), else 0.0. Only the "
     "two end points are compared; the rows in between need not fall.",
     "No NaN rows: the first n rows are 0.0 (n = 0 gives 0.0 everywhere).",
     "A comparison with NaN is false: 0.0 where either value is NaN. Never NaN.", "fall(close, 1)"},
    {Op::IsLargest, Category::CrossSection,
     "`is_largest(of, n)`: per date, 1.0 for the `n` largest non-NaN values across symbols and "
     "0.0 for every other cell. Ties at the cut-off go to the symbol in the earlier column; a "
     "date with fewer than n values selects all of them; n = 0 selects nothing.",
     "none (each date is handled on its own; a date without values is all 0.0)",
     "NaN cells are never selected and become 0.0; infinities are ordinary values.",
     "is_largest(volume, 5)"},
    {Op::IsSmallest, Category::CrossSection,
     "`is_smallest(of, n)`: per date, 1.0 for the `n` smallest non-NaN values across symbols and "
     "0.0 for every other cell. Ties at the cut-off go to the symbol in the earlier column; a "
     "date with fewer than n values selects all of them; n = 0 selects nothing.",
     "none (each date is handled on its own; a date without values is all 0.0)",
     "NaN cells are never selected and become 0.0; infinities are ordinary values.",
     "is_smallest(close, 5)"},
    {Op::Sustain, Category::Signal,
     "`sustain(of, nwindow, nsatisfy=k)`: 1.0 where at least `nsatisfy` of the last `nwindow` "
     "rows (t − nwindow + 1 … t) of the condition `of` are true, else 0.0; `nsatisfy` "
     "defaults to `nwindow` (true on every row of the window).",
     "No NaN rows: the first nwindow − 1 rows are 0.0. nwindow = 0 gives all 1.0 when "
     "`nsatisfy` is absent or 0, else all 0.0.",
     "A cell counts as true only when it equals 1.0; NaN (like 0.5 or 2) counts as false. Never "
     "NaN.",
     "sustain(\n  (close > sma(close, 20)),\n  10,\n  nsatisfy=8\n)"},
    {Op::IsEntry, Category::Signal,
     "`is_entry(of)`: 1.0 on rows where the condition is true and was not true on the row before "
     "(a rising edge), else 0.0. The first row counts as preceded by false, so a condition "
     "already true there is an entry on the first row.",
     "none",
     "A cell is true only when it equals 1.0; NaN is false, so NaN followed by 1.0 is an entry. "
     "Never NaN.",
     "is_entry(\n  (close > sma(close, 20))\n)"},
    {Op::IsExit, Category::Signal,
     "`is_exit(of)`: 1.0 on rows where the condition is not true and was true on the row before "
     "(a falling edge), else 0.0. The first row is never an exit.",
     "none (the first row is 0.0)",
     "A cell is true only when it equals 1.0; NaN is false, so 1.0 followed by NaN is an exit. "
     "Never NaN.",
     "is_exit(\n  (close > sma(close, 20))\n)"},
    {Op::Gt, Category::Comparison,
     "`l > r`: 1.0 where the left value is greater than the right, else 0.0. Two panels are first "
     "aligned: the dates become the ascending union of both operands' dates and the symbols are "
     "the left operand's symbols that the right one also has, in the left's order, with NaN in "
     "cells an operand lacks. A number literal on either side is applied to every cell of the "
     "other operand, whose dates and symbols are kept.",
     "none",
     "A comparison involving NaN is false: the cell is 0.0, never NaN (so a cell that only one "
     "operand has is 0.0). Hence `>=` is not the negation of `<` where NaN is involved.",
     "(close > sma(close, 20))"},
    {Op::Lt, Category::Comparison,
     "`l < r`: 1.0 where the left value is less than the right, else 0.0. Two panels are first "
     "aligned: the dates become the ascending union of both operands' dates and the symbols are "
     "the left operand's symbols that the right one also has, in the left's order, with NaN in "
     "cells an operand lacks. A number literal on either side is applied to every cell of the "
     "other operand, whose dates and symbols are kept.",
     "none",
     "A comparison involving NaN is false: the cell is 0.0, never NaN (so a cell that only one "
     "operand has is 0.0). Hence `>=` is not the negation of `<` where NaN is involved.",
     "(rsi(close, 14) < 30)"},
    {Op::Ge, Category::Comparison,
     "`l >= r`: 1.0 where the left value is greater than or equal to the right, else 0.0. Two "
     "panels are first aligned: the dates become the ascending union of both operands' dates and "
     "the symbols are the left operand's symbols that the right one also has, in the left's "
     "order, with NaN in cells an operand lacks. A number literal on either side is applied to "
     "every cell of the other operand, whose dates and symbols are kept.",
     "none",
     "A comparison involving NaN is false: the cell is 0.0, never NaN (so a cell that only one "
     "operand has is 0.0). Hence `>=` is not the negation of `<` where NaN is involved.",
     "(close >= rolling_max(close, 20))"},
    {Op::Le, Category::Comparison,
     "`l <= r`: 1.0 where the left value is less than or equal to the right, else 0.0. Two panels "
     "are first aligned: the dates become the ascending union of both operands' dates and the "
     "symbols are the left operand's symbols that the right one also has, in the left's order, "
     "with NaN in cells an operand lacks. A number literal on either side is applied to every "
     "cell of the other operand, whose dates and symbols are kept.",
     "none",
     "A comparison involving NaN is false: the cell is 0.0, never NaN (so a cell that only one "
     "operand has is 0.0). Hence `>=` is not the negation of `<` where NaN is involved.",
     "(close <= sma(close, 50))"},
    {Op::And, Category::Logic,
     "`l and r`: 1.0 where both conditions are true (exactly 1.0), else 0.0. Two panels are "
     "aligned first (ascending union of the dates, the left operand's symbols that the right also "
     "has, NaN where an operand lacks a cell). Both operands must be expressions: a number "
     "literal operand fails to evaluate.",
     "none", "A cell is true only when it equals 1.0: NaN, 0.5 or 2 are false. Never NaN.",
     "((close > sma(close, 20)) and (volume > sma(volume, 20)))"},
    {Op::Or, Category::Logic,
     "`l or r`: 1.0 where at least one condition is true (exactly 1.0), else 0.0. Two panels are "
     "aligned first (ascending union of the dates, the left operand's symbols that the right also "
     "has, NaN where an operand lacks a cell). Both operands must be expressions: a number "
     "literal operand fails to evaluate.",
     "none",
     "A cell is true only when it equals 1.0: NaN, 0.5 or 2 are false (NaN or NaN is 0.0). Never "
     "NaN.",
     "((rsi(close, 14) < 30) or (close < open))"},
    {Op::Not, Category::Logic,
     "`not x`: 0.0 where the condition is true (exactly 1.0), else 1.0. Keeps the operand's dates "
     "and symbols; the operand must be an expression, not a number literal.",
     "none",
     "Any value other than 1.0 is false, so `not` of NaN (a missing value) is 1.0, and so is "
     "`not` of 0.5. Never NaN.",
     "(not (close > open))"},
    {Op::Add, Category::Arithmetic,
     "`l + r`: cell-by-cell sum. Two panels are first aligned: the dates become the ascending "
     "union of both operands' dates and the symbols are the left operand's symbols that the right "
     "one also has, in the left's order, with NaN in cells an operand lacks. A number literal on "
     "either side is applied to every cell of the other operand, whose dates and symbols are kept.",
     "none",
     "Plain IEEE arithmetic: NaN in either operand gives NaN; infinities follow IEEE rules.",
     "(high + low)"},
    {Op::Sub, Category::Arithmetic,
     "`l - r`: cell-by-cell difference; with a literal on the left, `1 - x` gives 1 − x. Two "
     "panels are first aligned: the dates become the ascending union of both operands' dates and "
     "the symbols are the left operand's symbols that the right one also has, in the left's "
     "order, with NaN in cells an operand lacks. A number literal on either side is applied to "
     "every cell of the other operand, whose dates and symbols are kept.",
     "none",
     "Plain IEEE arithmetic: NaN in either operand gives NaN; infinities follow IEEE rules.",
     "(close - open)"},
    {Op::Mul, Category::Arithmetic,
     "`l * r`: cell-by-cell product. Two panels are first aligned: the dates become the ascending "
     "union of both operands' dates and the symbols are the left operand's symbols that the right "
     "one also has, in the left's order, with NaN in cells an operand lacks. A number literal on "
     "either side is applied to every cell of the other operand, whose dates and symbols are kept.",
     "none",
     "Plain IEEE arithmetic: NaN in either operand gives NaN; infinities follow IEEE rules.",
     "(close * volume)"},
    {Op::Div, Category::Arithmetic,
     "`l / r`: cell-by-cell quotient; with a literal on the left, `1 / x` gives 1 / x. Two panels "
     "are first aligned: the dates become the ascending union of both operands' dates and the "
     "symbols are the left operand's symbols that the right one also has, in the left's order, "
     "with NaN in cells an operand lacks. A number literal on either side is applied to every "
     "cell of the other operand, whose dates and symbols are kept.",
     "none",
     "Plain IEEE arithmetic: NaN in either operand gives NaN; x / 0 gives ±inf for non-zero x "
     "and NaN for 0 / 0.",
     "(close / open)"},
    {Op::Neg, Category::Arithmetic,
     "`-x`: the negated value (multiplication by −1, so 0 becomes −0.0). Keeps the operand's "
     "dates and symbols. The operand must be an expression: negating a number literal, as in `x * "
     "-2`, fails to evaluate.",
     "none", "NaN stays NaN; ±inf becomes ∓inf.", "(-pct_change(close, 5))"},
    {Op::Ceil, Category::Arithmetic,
     "`ceil(of)`: the smallest integral value not less than each cell (−0.5 becomes −0.0). "
     "Keeps the operand's dates and symbols.",
     "none", "NaN, infinities and integral values are left unchanged.", "ceil((volume / 1000))"},
    {Op::Rank, Category::CrossSection,
     "`rank(of, pct=true, ascending=true)`: per date, the rank of each value among the non-NaN "
     "values across symbols, 1-based, equal values sharing the mean of their ranks. `pct` "
     "(default true) divides by the date's number of values, giving (0, 1]; `pct=false` gives 1 "
     "… m. `ascending` (default true) gives rank 1 to the smallest value, `ascending=false` to "
     "the largest.",
     "none (each date is handled on its own)",
     "NaN cells stay NaN and are not counted; infinities rank as the extreme values.",
     "rank(close, ascending=false)"},
    {Op::Mask, Category::Logic,
     "`mask(of, by)`: the value of `of` where the condition `by` is true (exactly 1.0), NaN "
     "elsewhere. Two panels are aligned first (ascending union of the dates, the left operand's "
     "symbols that the right also has, NaN where an operand lacks a cell). Both operands must be "
     "expressions: a number literal operand fails to evaluate.",
     "none",
     "Where `by` is NaN, 0.0 or any value other than 1.0 the cell becomes NaN; NaN in `of` stays "
     "NaN.",
     "mask(\n  close,\n  (volume > sma(volume, 20))\n)"},
    {Op::NormalizeRow, Category::CrossSection,
     "`normalize_row(of)`: divides each date's row by its gross weight Σ|x| over the non-NaN "
     "cells, so the absolute values sum to 1 with signs kept: turns a raw score into portfolio "
     "weights. A row whose gross weight is 0 (all zeros, or no values) is returned unchanged.",
     "none (each date is handled on its own)",
     "NaN cells are left out of the sum and stay NaN. An infinity makes the gross weight "
     "infinite, so the finite cells of that row become 0 and the infinite one NaN.",
     "normalize_row(volume)"},
    {Op::HoldUntil, Category::Portfolio,
     "`hold_until(entry, exit, ...)`: stateful rotation into holdings (1.0 held, 0.0 not) on the "
     "aligned grid of `entry` and `exit`: a symbol enters on a date where `entry` is true and "
     "stays held, without a repeated entry, until `exit` is true (an exit on the entry date "
     "cancels the entry). At most `nstocks_limit` symbols (default: all) are held per date; held "
     "symbols keep their slots and free slots go to new entries with the highest `rank` (rescaled "
     "to 0–1 over all its finite cells; not used on the first date; ties, and every choice "
     "without `rank`, go to the later symbol). Stops watch the ratio of the series named `close` "
     "to its value on the first date after the entry date: `stop_loss` exits when the ratio < 1 "
     "− |stop_loss|, `take_profit` when it is > 1 + |take_profit|, `trail_stop` when it is < "
     "peak ratio − |trail_stop|, armed once the peak reaches 1 + |trail_stop_activation| "
     "(default 0); a stop acts as an exit on the date it triggers, and any of the three stops "
     "requires a series named `close`.",
     "none (holdings start on the first date; the rank is not used there)",
     "Entry and exit count only where exactly 1.0 (NaN is false); a non-finite rank counts as the "
     "lowest (0); a NaN close triggers no stop and postpones the reference price. Never NaN.",
     "hold_until(\n  (close > sma(close, 20)),\n  (close < sma(close, 20)),\n  nstocks_limit=5,\n"
     "  rank=rsi(close, 14),\n  stop_loss=0.1\n)"},
    {Op::Rebalance, Category::Portfolio,
     "`rebalance(of, freq=..., on=...)`: keeps only the rebalancing dates of a weight or signal "
     "panel. `freq` keeps each calendar period's last row: \"W\" (ISO week), \"ME\" (month), "
     "\"QE\" (quarter) or \"YE\" (year), exact and case-sensitive (any other text fails with "
     "\"bad freq '…'\"); `on=cond` keeps the dates on which `cond` has at least one finite "
     "non-zero value, NaN rows for dates `of` lacks. Give exactly one of `freq` and `on`; in a "
     "backtest the dropped dates mean \"keep the previous target\", so trades happen only on the "
     "kept dates.",
     "none (kept rows are copied unchanged)",
     "Values are copied as they are (NaN stays NaN). For `on`, NaN, ±inf and 0 count as false "
     "and any other value (0.5, −1) as true.",
     "rebalance(\n  normalize_row(volume),\n  freq=\"ME\"\n)"},
    {Op::Neutralize, Category::CrossSection,
     "`neutralize(of, by=[f1, ...], add_const=true)`: per date, the residuals of an ordinary "
     "least-squares regression of `of` across symbols on the `by` factor panels, each factor "
     "aligned to `of`'s dates and symbols. `add_const` (default true) adds an intercept; `by=[]` "
     "with the intercept demeans each date, and without it returns the finite values unchanged.",
     "none (each date is handled on its own)",
     "Only symbols whose value and every factor value are finite take part; the others are NaN. A "
     "date is all NaN when the usable symbols are not more than the number of factors or when the "
     "regression is singular (e.g. a factor constant across symbols together with the intercept).",
     "neutralize(\n  pct_change(close, 20),\n  by=[std(close, 20)]\n)"},
    {Op::NeutralizeIndustry, Category::Industry,
     "`neutralize_industry(of)`: per date, each finite value minus the mean of the finite values "
     "of its industry. Needs an industry map (`Market(..., industry=...)` or the `industry=` "
     "argument); symbols the map does not list form one group named \"其他\" (\"other\"). A "
     "`Market` created without an industry map makes it fail with \"neutralize_industry needs an "
     "industry map (symbol to industry), and none was given\". The `add_const` flag (default "
     "true) is accepted but changes nothing.",
     "none (each date is handled on its own)",
     "Non-finite values take no part and stay NaN. A date with fewer than two finite values, or "
     "with all of them in one industry, is all NaN; a lone member of its industry gets 0.",
     "neutralize_industry(\n  pct_change(close, 20)\n)"},
    {Op::IndustryRank, Category::Industry,
     "`industry_rank(of, categories=[...])`: per date, the percentile rank of each finite value "
     "within its industry, (t + (e + 1) / 2) / c for c members of which t are smaller and e equal "
     "(itself included): from 1/c for the smallest to 1.0 for the largest, ties sharing their "
     "mean, a lone member 1.0. `categories` limits the ranking to the listed industries (an empty "
     "list ranks nothing). Needs an industry map (`Market(..., industry=...)` or the `industry=` "
     "argument); symbols the map does not list form one group named \"其他\" (\"other\"). A "
     "`Market` created without an industry map makes it fail with \"industry_rank needs an "
     "industry map (symbol to industry), and none was given\".",
     "none (each date is handled on its own)",
     "Non-finite values take no part and stay NaN; symbols of industries outside `categories` are "
     "NaN.",
     "industry_rank(\n  pct_change(close, 20),\n  categories=[\"tech\", \"bank\"]\n)"},
    {Op::GroupbyCategory, Category::Industry,
     "`groupby_category(of, agg)`: collapses the symbols into one column per industry (columns "
     "named by industry, in ascending byte order), each cell the `agg` of its members' values on "
     "that date: \"mean\", \"sum\" or \"std\" (sample standard deviation, NaN for a single "
     "value); any other `agg` fails with \"bad groupby agg '…'\". Needs an industry map "
     "(`Market(..., industry=...)` or the `industry=` argument); symbols the map does not list "
     "form one group named \"其他\" (\"other\"). A `Market` created without an industry map "
     "makes it fail with \"groupby_category needs an industry map (symbol to industry), and none "
     "was given\".",
     "none (each date is handled on its own)",
     "Non-finite member values are skipped; a cell with no finite member value is NaN.",
     "groupby_category(close, \"mean\")"},
}};

// Row i documents the variant with index i.
consteval bool operator_docs_in_variant_order() {
  // Being consteval, it runs only inside the static_assert below. A misordered table is therefore
  // reported at build time with that message and costs nothing at run time.
  for (std::size_t i = 0; i < kOperatorDocs.size(); ++i) {
    // Relies on Op's enumerators taking the values 0, 1, 2, … in variant order. For example, row 2
    // must document Op::Average, which is static_cast<Op>(2).
    if (kOperatorDocs[i].op != static_cast<Op>(i)) return false;
  }
  return true;
}
// Inserting a variant without inserting its doc row at the same position shifts every later row
// and stops the build here.
static_assert(operator_docs_in_variant_order(), "kOperatorDocs rows must follow the Op order");

}  // namespace korva::brindle
