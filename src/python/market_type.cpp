/*
 * Wraps the engine's market data and backtest results as two Python types, `_MarketData` and
 * `_BacktestData`. A `_MarketData` is built once from a panels dict and an industry map: the
 * arguments are checked and converted with the interpreter lock held, then `Market::create` runs
 * with it released. Each later call reads that const Market, and `slice` and `backtest` wrap their
 * results as new objects. The outcome object converts its report into lists, buffers and dicts on
 * demand; `take_weights` moves the weight panel out instead of copying it. Each object's C++
 * member is placement-constructed into memory from `tp_alloc` and destroyed by hand in its
 * dealloc.
 */
#include "python/market_type.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindle/expr.hpp"
#include "core/calendar.hpp"
#include "core/market.hpp"
#include "core/metrics.hpp"
#include "core/strategy.hpp"
#include "python/binding.hpp"
#include "python/buffer.hpp"
#include "python/config.hpp"
#include "python/convert.hpp"
#include "python/panel_input.hpp"
#include "python/strategy_arg.hpp"
#include "python/unlocked.hpp"

namespace korva::py {

namespace {

// NumPy's NaT: the smallest int64 read as a datetime64.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// Layout of a `_MarketData`. `market` is built only by `wrap_market` and is const, so calls
// running with the lock released on different threads all just read it.
struct MarketObject {
  PyObject_HEAD std::shared_ptr<const Market> market;
};

// Layout of a `_BacktestData`. `outcome` is not const because `take_weights` moves the weight
// panel out of it.
struct BacktestObject {
  PyObject_HEAD std::shared_ptr<BacktestOutcome> outcome;
};

// Both type objects are filled in by `init_market_types` before they are added to the module, and
// `wrap_market` and `wrap_outcome` allocate through them.
PyTypeObject g_market_type = blank_type();
PyTypeObject g_backtest_type = blank_type();

// Only reached through `g_market_type`'s method table, on objects built by `wrap_market`, which
// always sets the pointer, so it is dereferenced without a null check.
const Market& market_of(PyObject* self) {
  return *reinterpret_cast<MarketObject*>(self)->market;
}

// Same rule as `market_of`: every `_BacktestData` comes from `wrap_outcome`, which always sets
// `outcome`.
BacktestOutcome& outcome_of(PyObject* self) {
  return *reinterpret_cast<BacktestObject*>(self)->outcome;
}

// ---------------------------------------------------------------------------------------
// Conversions

std::int64_t days_since_epoch(std::int32_t yyyymmdd) {
  // The date becomes its day count from 1970-01-01; for example 19700111 gives 10. A date that
  // `days_between` cannot place turns into NaT instead of failing the whole export.
  return days_between(19700101, yyyymmdd).value_or(kNaT);
}

// One int64 per date, in the same order, handed over as a Buffer.
PyResult<Ref> days_of(const Dates& dates) {
  std::vector<std::int64_t> days(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) days[i] = days_since_epoch(dates[i]);
  return export_values(std::move(days));
}

// `PyList_New` leaves every slot null, and `PyList_SET_ITEM` takes over the reference to `s`. If a
// string fails partway, the Ref drops a list whose unfilled slots are still null, which list
// deallocation accepts.
PyResult<Ref> str_list(const Symbols& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return raised();
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = new_str(items[i]);
    if (s == nullptr) return raised();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// (days, symbols, cells) of a panel.
PyResult<Ref> panel_parts(Panel panel, bool writable) {
  auto days = days_of(panel.dates);
  if (!days) return raised();
  auto symbols = str_list(panel.symbols);
  if (!symbols) return raised();
  auto cells = export_cells(std::move(panel.data), writable);
  if (!cells) return raised();
  // `PyTuple_Pack` adds its own references, so the three Refs still drop theirs when this returns;
  // a failure in any earlier step drops whatever parts were already built.
  Ref tuple = Ref::steal(PyTuple_Pack(3, days->get(), symbols->get(), cells->get()));
  if (!tuple) return raised();
  return tuple;
}

// (labels, values): a list of str and a float64 buffer.
PyResult<Ref> labelled_values(const Symbols& labels, std::vector<double> values) {
  auto names = str_list(labels);
  if (!names) return raised();
  auto numbers = export_values(std::move(values));
  if (!numbers) return raised();
  Ref tuple = Ref::steal(PyTuple_Pack(2, names->get(), numbers->get()));
  if (!tuple) return raised();
  return tuple;
}

PyResult<Ref> new_int(std::size_t v) {
  Ref out = Ref::steal(PyLong_FromSize_t(v));
  if (!out) return raised();
  return out;
}

// Takes the value as a `PyResult` so callers can pass the producing call straight in and chain the
// calls with `||`. A failed producer keeps its exception, and the dict does not steal the value,
// so the Ref inside releases it afterwards.
PyResult<void> set_item(PyObject* dict, const char* key, PyResult<Ref> value) {
  if (!value) return raised();
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return raised();
  return {};
}

// An optional YYYYMMDD bound: None, or an int that is a calendar date.
PyResult<std::optional<std::int32_t>> date_bound(const char* param, PyObject* obj) {
  // None means no bound on that side.
  if (obj == Py_None) return std::nullopt;
  if (!PyLong_Check(obj)) {
    raise_cannot_cast(obj, "int");
    return argument_error(param);
  }
  // -1 is also a valid value, so only `PyErr_Occurred` marks a failure; an int too large for long
  // long fails here with the host's overflow error.
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return raised();
  // The range test comes before the narrowing cast so that a huge int cannot wrap into a
  // valid-looking date.
  if (v < 0 || v > std::numeric_limits<std::int32_t>::max() ||
      !is_market_date(static_cast<std::int32_t>(v))) {
    return raise(PyExc_ValueError,
                 std::string(param) + " " + std::to_string(v) + " is not a calendar date");
  }
  return static_cast<std::int32_t>(v);
}

// ---------------------------------------------------------------------------------------
// MarketData

PyObject* wrap_market(std::shared_ptr<const Market> market) {
  // `tp_alloc` gives raw object memory in which the shared_ptr has not been constructed, hence the
  // placement new. If allocation fails, the `market` argument is released on return and the Market
  // goes with it.
  PyObject* obj = g_market_type.tp_alloc(&g_market_type, 0);
  if (obj == nullptr) return nullptr;
  new (&reinterpret_cast<MarketObject*>(obj)->market)
      std::shared_ptr<const Market>(std::move(market));
  return obj;
}

// Every argument is parsed and converted while the lock is held, and only `Market::create` runs
// unlocked. An empty `unlocked` result means a Python exception is already set; an engine error
// from `create` becomes ValueError. Panels are read with `Strictness::Strict`, unlike the lenient
// reading used by the module functions.
PyObject* market_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<Ref> {
    static const char* keywords[] = {"panels", "industry", nullptr};
    PyObject* panels_arg = nullptr;
    PyObject* industry_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:_MarketData", const_cast<char**>(keywords),
                                     &panels_arg, &industry_arg)) {
      return raised();
    }
    auto panels = dict_arg("panels", panels_arg);
    if (!panels) return raised();
    auto industry = str_map_arg("industry", industry_arg);
    if (!industry) return raised();
    auto series = read_panels(*panels, Strictness::Strict);
    if (!series) return raised();
    auto market =
        unlocked([&] { return Market::create(std::move(*series), std::move(*industry)); });
    if (!market) return raised();
    if (!*market) return raise(PyExc_ValueError, market->error());
    // The created Market is moved into shared storage, so `market_from` can hand out owners that
    // outlive this object.
    Ref obj = Ref::steal(wrap_market(std::make_shared<const Market>(std::move(**market))));
    if (!obj) return raised();
    return obj;
  });
}

void market_dealloc(PyObject* self) {
  reinterpret_cast<MarketObject*>(self)->market.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

PyObject* market_names(PyObject* self, PyObject*) {
  return guarded([&] { return str_list(market_of(self).names()); });
}

PyObject* market_symbols(PyObject* self, PyObject*) {
  return guarded([&] { return str_list(market_of(self).symbols()); });
}

PyObject* market_dates(PyObject* self, PyObject*) {
  return guarded([&] { return days_of(market_of(self).dates()); });
}

PyObject* market_nbytes(PyObject* self, PyObject*) {
  return guarded([&] { return new_int(market_of(self).nbytes()); });
}

PyObject* market_industry(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return raised();
    // In a stable order: sorted by symbol.
    std::vector<std::pair<std::string, std::string>> items(market_of(self).industry().begin(),
                                                           market_of(self).industry().end());
    std::sort(items.begin(), items.end());
    for (const auto& [symbol, group] : items) {
      Ref key = Ref::steal(new_str(symbol));
      Ref value = Ref::steal(new_str(group));
      // One check covers both string allocations and the insert; `PyDict_SetItem` does not steal,
      // so both Refs drop their references either way.
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
        return raised();
      }
    }
    return dict;
  });
}

// series(name): (days, symbols, read-only cells) of the named series, or None.
PyObject* market_series(PyObject* self, PyObject* name) {
  return guarded([&]() -> PyResult<Ref> {
    auto text = str_arg("name", name);
    if (!text) return raised();
    const Panel* panel = market_of(self).find(*text);
    // An unknown name gives None, not an exception.
    if (panel == nullptr) return Ref::borrow(Py_None);
    return panel_parts(*panel, false);
  });
}

// slice(start, end, symbols): start and end YYYYMMDD ints or None, symbols a list of str or
// None.
PyObject* market_slice(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyResult<Ref> {
    PyObject *start_arg = nullptr, *end_arg = nullptr, *symbols_arg = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:slice", &start_arg, &end_arg, &symbols_arg)) {
      return raised();
    }
    auto start = date_bound("start", start_arg);
    if (!start) return raised();
    auto end = date_bound("end", end_arg);
    if (!end) return raised();
    auto symbols = str_list_arg("symbols", symbols_arg);
    if (!symbols) return raised();
    // A given list is passed by address; None becomes nullptr, which leaves the choice of symbols
    // to `Market::slice`.
    const Symbols* chosen = symbols->has_value() ? &**symbols : nullptr;
    auto part = market_of(self).slice(*start, *end, chosen);
    if (!part) return raise(PyExc_ValueError, part.error());
    // Each slice is a separate Market behind its own shared_ptr, independent of this one.
    Ref obj = Ref::steal(wrap_market(std::make_shared<const Market>(std::move(*part))));
    if (!obj) return raised();
    return obj;
  });
}

// evaluate(spec): (days, symbols, writable cells) of the evaluated panel.
PyObject* market_evaluate(PyObject* self, PyObject* spec) {
  // The strategy is read while the lock is held, then `eval` runs unlocked against the shared
  // context. The Market stays alive during that time because the caller holds a reference to
  // `self`.
  return guarded([&]() -> PyResult<Ref> {
    auto expr = strategy_expr(spec);
    if (!expr) return raised();
    const Market& market = market_of(self);
    auto panel = unlocked([&] { return eval(*expr, market.context()); });
    if (!panel) return raised();
    // Engine failures go through `raise_engine`, while a bad slice request above raises a plain
    // ValueError.
    if (!*panel) return raise_engine(panel->error());
    return panel_parts(std::move(**panel), true);
  });
}

PyObject* wrap_outcome(BacktestOutcome outcome) {
  // Allocated first: the object must not exist yet when this throws.
  auto owned = std::make_shared<BacktestOutcome>(std::move(outcome));
  PyObject* obj = g_backtest_type.tp_alloc(&g_backtest_type, 0);
  if (obj == nullptr) return nullptr;
  new (&reinterpret_cast<BacktestObject*>(obj)->outcome)
      std::shared_ptr<BacktestOutcome>(std::move(owned));
  return obj;
}

// backtest(spec, config, price_key): a BacktestData.
PyObject* market_backtest(PyObject* self, PyObject* args) {
  // Errors are reported in this order: the config's type, then `price_key`, then the strategy,
  // then the config's contents, which are converted only after the strategy has been read.
  return guarded([&]() -> PyResult<Ref> {
    PyObject *spec = nullptr, *config_arg = nullptr, *price_arg = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:backtest", &spec, &config_arg, &price_arg)) {
      return raised();
    }
    auto config_dict = optional_dict_arg("config", config_arg);
    if (!config_dict) return raised();
    auto price_key = str_arg("price_key", price_arg);
    if (!price_key) return raised();
    auto expr = strategy_expr(spec);
    if (!expr) return raised();
    auto config = config_from_py(*config_dict);
    if (!config) return raised();
    const Market& market = market_of(self);
    // Only the backtest itself runs without the lock; `expr`, `config` and `price_key` are all
    // converted before it starts.
    auto outcome =
        unlocked([&] { return run_backtest(*expr, market.context(), *price_key, *config); });
    if (!outcome) return raised();
    if (!*outcome) return raise_engine(outcome->error());
    Ref obj = Ref::steal(wrap_outcome(std::move(**outcome)));
    if (!obj) return raised();
    return obj;
  });
}

PyMethodDef g_market_methods[] = {
    {"names", market_names, METH_NOARGS, "Series names in order."},
    {"symbols", market_symbols, METH_NOARGS, "Every symbol once, in order of first appearance."},
    {"dates", market_dates, METH_NOARGS, "The union of the dates, as int64 days."},
    {"nbytes", market_nbytes, METH_NOARGS, "Bytes of the cells."},
    {"industry", market_industry, METH_NOARGS, "The symbol-to-industry map."},
    {"series", market_series, METH_O, "(days, symbols, cells) of a series, or None."},
    {"slice", market_slice, METH_VARARGS, "slice(start, end, symbols): a sub-market."},
    {"evaluate", market_evaluate, METH_O, "(days, symbols, cells) of an evaluated strategy."},
    {"backtest", market_backtest, METH_VARARGS, "backtest(spec, config, price_key)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------
// BacktestData

void backtest_dealloc(PyObject* self) {
  // Mirrors `market_dealloc`: the shared_ptr placed by `wrap_outcome` is destroyed before the
  // memory is freed.
  reinterpret_cast<BacktestObject*>(self)->outcome.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

// take_weights(): (days, symbols, cells) of the weight panel, handed over once.
PyObject* backtest_take_weights(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    BacktestOutcome& out = outcome_of(self);
    // Moving the panel avoids a copy of the weight cells, and the outcome keeps an empty
    // `Panel{}`. A second call therefore exports that empty panel instead of the weights.
    Panel weights = std::exchange(out.weights, Panel{});
    return panel_parts(std::move(weights), true);
  });
}

// arrays(): the daily series, dates as int64 days; "benchmark" is None without one.
PyObject* backtest_arrays(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    const BacktestOutcome& out = outcome_of(self);
    const Report& r = out.report;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return raised();
    // The `||` chain stops at the first failure, and the half-filled dict is dropped. `returns` is
    // recomputed from `equity` by `daily_returns` on every call.
    if (!set_item(dict.get(), "days", days_of(r.dates)) ||
        !set_item(dict.get(), "equity", export_values(r.equity)) ||
        !set_item(dict.get(), "drawdown", export_values(r.drawdown)) ||
        !set_item(dict.get(), "returns", export_values(daily_returns(r.equity))) ||
        !set_item(dict.get(), "exposure", export_values(out.exposure)) ||
        !set_item(dict.get(), "turnover", export_values(out.turnover)) ||
        !set_item(dict.get(), "rolling_sharpe", export_values(r.rolling_sharpe)) ||
        !set_item(dict.get(), "rolling_volatility", export_values(r.rolling_volatility))) {
      return raised();
    }
    // The `benchmark` key is always present, so callers need not test whether it exists.
    if (r.benchmark) {
      if (!set_item(dict.get(), "benchmark", export_values(*r.benchmark))) return raised();
    } else if (PyDict_SetItemString(dict.get(), "benchmark", Py_None) < 0) {
      return raised();
    }
    return dict;
  });
}

// periods(monthly): (labels, returns) of the monthly or yearly period returns.
PyObject* backtest_periods(PyObject* self, PyObject* monthly) {
  return guarded([&]() -> PyResult<Ref> {
    // Any object is accepted and judged by truthiness, so a truthy value selects monthly returns
    // and a falsy one yearly returns; -1 means the truth test itself raised.
    const int is_monthly = PyObject_IsTrue(monthly);
    if (is_monthly < 0) return raised();
    const Report& r = outcome_of(self).report;
    // Both branches are lvalues of the same type, so `rows` binds to the report's vector without
    // copying it.
    const auto& rows = is_monthly ? r.monthly_returns : r.yearly_returns;
    Symbols labels;
    std::vector<double> values;
    for (const PeriodReturn& p : rows) {
      labels.push_back(p.period);
      values.push_back(p.ret);
    }
    return labelled_values(labels, std::move(values));
  });
}

// metrics(): (names, values) in the order of the metrics record.
PyObject* backtest_metrics(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    Symbols names;
    std::vector<double> values;
    // Names and values are kept in `metric_items` order, and the two sequences line up index for
    // index.
    for (const auto& [name, value] : metric_items(outcome_of(self).report.metrics)) {
      names.emplace_back(name);
      values.push_back(value);
    }
    return labelled_values(names, std::move(values));
  });
}

// trades(): columns of the trade list; exit days NaT for open trades, absent excursions NaN.
PyObject* backtest_trades(PyObject* self, PyObject*) {
  // Every column is filled in one pass over the trades, and every column has one entry per trade.
  return guarded([&]() -> PyResult<Ref> {
    const std::vector<Trade>& trades = outcome_of(self).report.trades;
    const std::size_t n = trades.size();
    Symbols symbol(n);
    std::vector<std::int64_t> entry(n), exit(n), period(n);
    std::vector<double> ret(n), mae(n), mfe(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Trade& t = trades[i];
      symbol[i] = t.symbol;
      entry[i] = days_since_epoch(t.entry_date);
      // An open trade has no exit date; NaT is NumPy's datetime64 missing value, so the column
      // still converts as int64 days.
      exit[i] = t.exit_date ? days_since_epoch(*t.exit_date) : kNaT;
      period[i] = t.period;
      ret[i] = t.ret;
      mae[i] = t.mae.value_or(kNaN);
      mfe[i] = t.mfe.value_or(kNaN);
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return raised();
    if (!set_item(dict.get(), "symbol", str_list(symbol)) ||
        !set_item(dict.get(), "entry", export_values(std::move(entry))) ||
        !set_item(dict.get(), "exit", export_values(std::move(exit))) ||
        !set_item(dict.get(), "ret", export_values(std::move(ret))) ||
        !set_item(dict.get(), "period", export_values(std::move(period))) ||
        !set_item(dict.get(), "mae", export_values(std::move(mae))) ||
        !set_item(dict.get(), "mfe", export_values(std::move(mfe)))) {
      return raised();
    }
    return dict;
  });
}

// bootstrap(): None, or {"n_samples", "block_len", "sharpe", "cagr", "max_drawdown"} with
// (p05, p50, p95) tuples.
PyObject* backtest_bootstrap(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    const auto& b = outcome_of(self).report.bootstrap;
    // When the report has no bootstrap, None is returned and no dict is built.
    if (!b) return Ref::borrow(Py_None);
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return raised();
    if (!set_item(dict.get(), "n_samples", new_int(b->n_samples)) ||
        !set_item(dict.get(), "block_len", new_int(b->block_len))) {
      return raised();
    }
    const std::pair<const char*, const BootstrapCi*> rows[] = {
        {"sharpe", &b->sharpe}, {"cagr", &b->cagr}, {"max_drawdown", &b->max_drawdown}};
    for (const auto& [key, ci] : rows) {
      // Each interval becomes a float 3-tuple ordered p05, p50, p95.
      Ref tuple = Ref::steal(Py_BuildValue("(ddd)", ci->p05, ci->p50, ci->p95));
      if (!tuple || PyDict_SetItemString(dict.get(), key, tuple.get()) < 0) return raised();
    }
    return dict;
  });
}

// to_dict(): the report as run_backtest returns it.
PyObject* backtest_to_dict(PyObject* self, PyObject*) {
  // The conversion goes through the report's JSON form, the same path `run_backtest` in module.cpp
  // takes, so both give the same dict. The dict is rebuilt on every call.
  return guarded([&] { return json_to_py(to_json(outcome_of(self).report)); });
}

PyMethodDef g_backtest_methods[] = {
    {"take_weights", backtest_take_weights, METH_NOARGS, "The weight panel, handed over once."},
    {"arrays", backtest_arrays, METH_NOARGS, "The daily series."},
    {"periods", backtest_periods, METH_O, "periods(monthly): period labels and returns."},
    {"metrics", backtest_metrics, METH_NOARGS, "Metric names and values in record order."},
    {"trades", backtest_trades, METH_NOARGS, "The trade list by column."},
    {"bootstrap", backtest_bootstrap, METH_NOARGS, "The bootstrap intervals, or None."},
    {"to_dict", backtest_to_dict, METH_NOARGS, "The report as run_backtest returns it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns a copy of the shared_ptr, so the caller's Market stays valid even after the Python
// object is freed.
std::shared_ptr<const Market> market_from(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, &g_market_type)) {
    raise_cannot_cast(obj, "_MarketData");
    return nullptr;
  }
  return reinterpret_cast<MarketObject*>(obj)->market;
}

// Lets other files wrap an outcome they have computed; it returns null with an exception set when
// allocation fails.
PyObject* backtest_object(BacktestOutcome outcome) {
  return wrap_outcome(std::move(outcome));
}

// The type fields must be set here before `add_type` is called; this must run before any object is
// created or `market_from` checks a type.
bool init_market_types(PyObject* module) {
  g_market_type.tp_name = "korva._korva._MarketData";
  g_market_type.tp_basicsize = sizeof(MarketObject);
  g_market_type.tp_dealloc = market_dealloc;
  g_market_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_market_type.tp_doc = "_MarketData(panels, industry=None): panels converted and checked once.";
  g_market_type.tp_methods = g_market_methods;
  g_market_type.tp_new = market_new;

  g_backtest_type.tp_name = "korva._korva._BacktestData";
  g_backtest_type.tp_basicsize = sizeof(BacktestObject);
  g_backtest_type.tp_dealloc = backtest_dealloc;
  g_backtest_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_backtest_type.tp_doc = "The outcome of one backtest on a MarketData.";
  g_backtest_type.tp_methods = g_backtest_methods;

  // `&&` adds `_BacktestData` only if adding `_MarketData` succeeded.
  return add_type(module, &g_market_type, "_MarketData") &&
         add_type(module, &g_backtest_type, "_BacktestData");
}

}  // namespace korva::py
