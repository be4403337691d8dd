// The `korva._korva` extension module: parse, format, lint, run_backtest and evaluate.
//
// Each function binds its arguments, converts them into the engine's inputs (JSON text,
// panels, configuration), calls the language front end or the strategy run, and converts
// the result back. The conversions hold the interpreter lock; the engine work runs with
// it released and stops on Ctrl-C. Every call owns all the data it builds; nothing is
// shared between calls. The Market and Backtest types live in market_type.cpp.
#include <array>
#include <string>
#include <string_view>

#include "brindle/linter.hpp"
#include "brindle/parser.hpp"
#include "brindle/printer.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "core/storage.hpp"
#include "core/strategy.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "python/binding.hpp"
#include "python/buffer.hpp"
#include "python/config.hpp"
#include "python/convert.hpp"
#include "python/market_type.hpp"
#include "python/panel_input.hpp"
#include "python/ref.hpp"
#include "python/reference.hpp"
#include "python/strategy_arg.hpp"
#include "python/sweep_type.hpp"
#include "python/unlocked.hpp"

namespace korva::py {

namespace {

// ---------------------------------------------------------------------------------------
// Signatures and docstrings. The text before "--" becomes __text_signature__.

constexpr const char* kRunBacktestParams[] = {"spec", "panels", "config", "price_key", "industry"};
constexpr const char* kParseParams[] = {"src"};
constexpr const char* kFormatParams[] = {"tree"};
constexpr const char* kLintParams[] = {"src", "series"};
constexpr const char* kEvaluateParams[] = {"spec", "panels", "industry"};

// The count matches the leading parameters that the docstring gives no default: `spec` and
// `panels` here, `src` for lint and `spec` and `panels` for evaluate.
const Signature kRunBacktest{"run_backtest()", kRunBacktestParams, 2};
const Signature kParse{"parse()", kParseParams, 1};
const Signature kFormat{"format()", kFormatParams, 1};
const Signature kLint{"lint()", kLintParams, 1};
const Signature kEvaluate{"evaluate()", kEvaluateParams, 2};

// The defaults in this text must stay in step with the code: `price_key` falls back to "close" in
// `run_backtest` when it is not given.
PyDoc_STRVAR(run_backtest_doc,
             "run_backtest(spec, panels, config=None, price_key=\"close\", industry=None)\n"
             "--\n"
             "\n"
             "Run a backtest. `spec` is brindle source, a JSON string, or an Expr dict;\n"
             "`panels` maps series names to DataFrames or `{dates, symbols, data}` dicts;\n"
             "`config` takes the `BacktestConfig` knobs by name. Returns the Report as a\n"
             "dict (the same JSON contract the WASM/server boundaries emit).");

PyDoc_STRVAR(parse_doc,
             "parse(src)\n"
             "--\n"
             "\n"
             "Parse brindle source into the JSON Expr tree (as a dict).");

PyDoc_STRVAR(format_doc,
             "format(tree)\n"
             "--\n"
             "\n"
             "Render an Expr tree (dict or JSON string) back to canonical brindle source.");

PyDoc_STRVAR(lint_doc,
             "lint(src, series=None)\n"
             "--\n"
             "\n"
             "Lint brindle source. `series` enables the unknown-series check; unused-`let`\n"
             "is always checked. Returns `[{\"line\", \"col\", \"message\"}, ...]`.");

PyDoc_STRVAR(evaluate_doc,
             "evaluate(spec, panels, industry=None)\n"
             "--\n"
             "\n"
             "Evaluate a strategy over the panels without backtesting it. Returns the signal\n"
             "panel as a `{dates, symbols, data}` dict.");

// Every item of the `panels` dict, in order, into the context.
PyResult<void> read_context_panels(PyObject* panels, EvalContext& ctx) {
  // Read with `Strictness::Lenient`, unlike `_MarketData`. `insert_or_assign` lets a name that is
  // already in `ctx.panels` be replaced instead of rejected.
  auto series = read_panels(panels, Strictness::Lenient);
  if (!series) return raised();
  for (auto& [name, panel] : *series)
    ctx.panels.insert_or_assign(std::move(name), std::move(panel));
  return {};
}

// ---------------------------------------------------------------------------------------
// The functions

PyObject* run_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyResult<Ref> {
    // Slots start as null, and an optional argument the caller omits stays null after `bind`; the
    // converters and the `price_key` check below rely on that.
    std::array<PyObject*, 5> arg{};
    if (!bind(kRunBacktest, args, nargs, kwnames, arg)) return raised();
    auto panels = dict_arg("panels", arg[1]);
    if (!panels) return raised();
    auto config_dict = optional_dict_arg("config", arg[2]);
    if (!config_dict) return raised();
    std::string_view price_key = "close";
    if (arg[3] != nullptr) {
      auto key = str_arg("price_key", arg[3]);
      if (!key) return raised();
      price_key = *key;
    }
    auto industry = str_map_arg("industry", arg[4]);
    if (!industry) return raised();

    // Argument types are all checked before the strategy is read; the config contents come next
    // and the panels last, everything with the lock held.
    auto json = strategy_json(arg[0]);
    if (!json) return raised();
    auto config = config_from_py(*config_dict);
    if (!config) return raised();
    EvalContext ctx;
    ctx.industry = std::move(*industry);
    if (!read_context_panels(*panels, ctx)) return raised();

    // The lambda captures by reference and touches only C++ data converted above, since no Python
    // object may be used while the lock is released.
    auto report = unlocked([&] { return run_backtest_json(*json, ctx, price_key, *config); });
    if (!report) return raised();
    if (!*report) return raise_engine(report->error());
    // The report's JSON value becomes nested dicts and lists, the same form
    // `_BacktestData.to_dict` returns.
    return json_to_py(**report);
  });
}

PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyResult<Ref> {
    std::array<PyObject*, 1> arg{};
    if (!bind(kParse, args, nargs, kwnames, arg)) return raised();
    auto src = str_arg("src", arg[0]);
    if (!src) return raised();
    // Parsing runs with the lock held; a parse error becomes ValueError carrying the error's
    // display text.
    auto tree = brindle::parse(*src);
    if (!tree) return raise(PyExc_ValueError, tree.error().display());
    return json_to_py(*tree);
  });
}

PyObject* format(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyResult<Ref> {
    std::array<PyObject*, 1> arg{};
    if (!bind(kFormat, args, nargs, kwnames, arg)) return raised();
    json::Value tree;
    // A str is read as JSON text and anything else is converted as a Python structure, so a dict
    // and its JSON string render the same source.
    if (PyUnicode_Check(arg[0])) {
      auto text = utf8(arg[0]);
      if (!text) return raised();
      auto value = json::read(*text);
      if (!value) return raise(PyExc_ValueError, value.error());
      tree = std::move(*value);
    } else {
      auto value = py_to_json(arg[0]);
      if (!value) return raised();
      tree = std::move(*value);
    }
    Ref out = Ref::steal(new_str(brindle::format(tree)));
    if (!out) return raised();
    return out;
  });
}

PyObject* lint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyResult<Ref> {
    std::array<PyObject*, 2> arg{};
    if (!bind(kLint, args, nargs, kwnames, arg)) return raised();
    auto src = str_arg("src", arg[0]);
    if (!src) return raised();
    // None becomes nullptr, which per the docstring turns off the unknown-series check.
    auto series = str_list_arg("series", arg[1]);
    if (!series) return raised();
    auto findings = brindle::lint(*src, series->has_value() ? &**series : nullptr);
    if (!findings) return raise(PyExc_ValueError, findings.error().display());
    // Each finding becomes a `{line, col, message}` dict. The four allocations are checked
    // together, and since neither the dict inserts nor `PyList_Append` steal, every Ref drops its
    // own reference.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return raised();
    for (const auto& finding : *findings) {
      Ref line = Ref::steal(PyLong_FromSize_t(finding.line));
      Ref col = Ref::steal(PyLong_FromSize_t(finding.col));
      Ref message = Ref::steal(new_str(finding.message));
      Ref item = Ref::steal(PyDict_New());
      if (!line || !col || !message || !item) return raised();
      if (PyDict_SetItemString(item.get(), "line", line.get()) < 0 ||
          PyDict_SetItemString(item.get(), "col", col.get()) < 0 ||
          PyDict_SetItemString(item.get(), "message", message.get()) < 0 ||
          PyList_Append(list.get(), item.get()) < 0) {
        return raised();
      }
    }
    return list;
  });
}

// Follows the same order as `run_backtest` without the config and price key, and returns the
// signal panel through `panel_to_py`.
PyObject* evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyResult<Ref> {
    std::array<PyObject*, 3> arg{};
    if (!bind(kEvaluate, args, nargs, kwnames, arg)) return raised();
    auto panels = dict_arg("panels", arg[1]);
    if (!panels) return raised();
    auto industry = str_map_arg("industry", arg[2]);
    if (!industry) return raised();

    auto json = strategy_json(arg[0]);
    if (!json) return raised();
    EvalContext ctx;
    ctx.industry = std::move(*industry);
    if (!read_context_panels(*panels, ctx)) return raised();

    auto panel = unlocked([&] { return run_strategy(*json, ctx); });
    if (!panel) return raised();
    if (!*panel) return raise_engine(panel->error());
    return panel_to_py(**panel);
  });
}

// Live, peak and kept bytes of the engine's matrices, for measuring memory bounds.
PyObject* storage_stats(PyObject*, PyObject*) {
  return guarded([]() -> PyResult<Ref> {
    const StorageStats stats = korva::storage_stats();
    // "(nnn)" builds a 3-tuple of Py_ssize_t values, hence the casts from the engine's unsigned
    // sizes.
    Ref out = Ref::steal(Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(stats.live_bytes),
                                       static_cast<Py_ssize_t>(stats.peak_bytes),
                                       static_cast<Py_ssize_t>(stats.kept_bytes)));
    if (!out) return raised();
    return out;
  });
}

PyObject* release_kept_storage(PyObject*, PyObject*) {
  return guarded([]() -> PyResult<Ref> {
    korva::release_kept_storage();
    return Ref::borrow(Py_None);
  });
}

// Thread count of the kernels; the package checks the argument.
PyObject* set_num_threads(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyResult<Ref> {
    // A non-int raises TypeError and an int too large raises OverflowError; -1 is ambiguous, so
    // `PyErr_Occurred` decides. `n < 1` rejects both zero and negative counts.
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return raised();
    if (n < 1) return raise(PyExc_ValueError, "the thread count must be at least 1");
    {
      // Resizing the pool waits for its workers; they never need the lock.
      const detail::ReleasedLock released;
      korva::set_num_threads(static_cast<std::size_t>(n));
    }
    return Ref::borrow(Py_None);
  });
}

PyObject* get_num_threads(PyObject*, PyObject*) {
  return guarded([]() -> PyResult<Ref> {
    Ref out = Ref::steal(PyLong_FromSize_t(korva::num_threads()));
    if (!out) return raised();
    return out;
  });
}

PyResult<Ref> isa_str(Isa isa) {
  Ref out = Ref::steal(new_str(isa_name(isa)));
  if (!out) return raised();
  return out;
}

// Limits the kernels to "baseline" or "avx2" code (tests run every variant the machine
// has); returns the previous limit's name.
PyObject* limit_isa(PyObject*, PyObject* arg) {
  // Only the two names "baseline" and "avx2" are accepted; any other str raises ValueError, and a
  // non-str fails in `utf8`.
  return guarded([&]() -> PyResult<Ref> {
    auto name = utf8(arg);
    if (!name) return raised();
    Isa isa;
    if (*name == "baseline") {
      isa = Isa::Baseline;
    } else if (*name == "avx2") {
      isa = Isa::Avx2;
    } else {
      return raise(PyExc_ValueError, "unknown instruction set");
    }
    return isa_str(korva::limit_isa(isa));
  });
}

PyObject* best_isa(PyObject*, PyObject*) {
  return guarded([] { return isa_str(korva::best_isa()); });
}

PyObject* reset_storage_peak(PyObject*, PyObject*) {
  return guarded([]() -> PyResult<Ref> {
    korva::reset_storage_peak();
    return Ref::borrow(Py_None);
  });
}

// _check_strategy(spec): None, or the strategy's reader error raised.
PyObject* check_strategy(PyObject*, PyObject* spec) {
  return guarded([&]() -> PyResult<Ref> {
    // The parsed expression is thrown away; only a reading failure matters, and it is raised as
    // is.
    if (!strategy_expr(spec)) return raised();
    return Ref::borrow(Py_None);
  });
}

// _check_config(config): None, or the config's first error raised.
PyObject* check_config(PyObject*, PyObject* config) {
  return guarded([&]() -> PyResult<Ref> {
    auto dict = optional_dict_arg("config", config);
    if (!dict) return raised();
    // The converted config is thrown away; only the first conversion error is raised.
    if (!config_from_py(*dict)) return raised();
    return Ref::borrow(Py_None);
  });
}

// ---------------------------------------------------------------------------------------
// Module

template <auto Fn>
PyCFunction fastcall() {
  // The detour through void(*)() is the sanctioned way to store a METH_FASTCALL function.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fn));
}

// Functions with these flags receive the positional array, its count and a tuple of keyword names,
// which `bind` matches against each Signature.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"run_backtest", fastcall<run_backtest>(), kFlags, run_backtest_doc},
    {"parse", fastcall<parse>(), kFlags, parse_doc},
    {"format", fastcall<format>(), kFlags, format_doc},
    {"lint", fastcall<lint>(), kFlags, lint_doc},
    {"evaluate", fastcall<evaluate>(), kFlags, evaluate_doc},
    {"_storage_stats", storage_stats, METH_NOARGS, "(live, peak, kept) bytes of engine matrices."},
    {"_release_kept_storage", release_kept_storage, METH_NOARGS,
     "Frees the blocks kept for reuse."},
    {"_set_num_threads", set_num_threads, METH_O, "Sets the kernels' thread count."},
    {"_get_num_threads", get_num_threads, METH_NOARGS, "The kernels' thread count."},
    {"_limit_isa", limit_isa, METH_O, "Limits the kernels' instruction set."},
    {"_best_isa", best_isa, METH_NOARGS, "The widest instruction set of this machine."},
    {"_reset_storage_peak", reset_storage_peak, METH_NOARGS, "Sets the peak to the live bytes."},
    {"_check_strategy", check_strategy, METH_O, "Raises the reader error of a strategy."},
    {"_check_config", check_config, METH_O, "Raises the first error of a backtest config."},
    {"_operators", operators_table, METH_NOARGS, "The operator registry, one dict per variant."},
    {"_config_key_docs", config_key_table, METH_NOARGS, "The configuration keys' reference."},
    {"_report_field_docs", report_field_table, METH_NOARGS, "The report fields' reference."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_korva",
    "",
    0,  // no per-module state; a non-negative size makes every import run PyInit__korva
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module, created once per process and handed out again on re-import. Set only once
// the module is complete, so that a start that fails leaves nothing behind and the next
// import starts over.
PyObject* g_module = nullptr;

PyObject* init_module() {
  // `g_module` and the static type objects are shared by the whole process, so only the main
  // interpreter may import the module.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "korva does not support sub-interpreters");
    return nullptr;
  }
  // Because every import calls this function, a re-import gets the existing module with a new
  // reference instead of a second copy.
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  // The parameter names are interned before anything else is built; if this fails, `g_module`
  // stays null and the next import tries again.
  for (const Signature* sig : {&kRunBacktest, &kParse, &kFormat, &kLint, &kEvaluate}) {
    if (!intern_params(*sig)) return nullptr;
  }
  if (!init_panel_input() || !init_unlocked()) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  if (!init_buffer_type(module.get()) || !init_market_types(module.get()) ||
      !init_sweep_type(module.get())) {
    return nullptr;
  }
  if (PyModule_AddStringConstant(module.get(), "__version__", "0.2.0") < 0) return nullptr;
  {
    const auto keys = config_keys();
    // `_CONFIG_KEYS` keeps `config_keys()` order. `PyTuple_SET_ITEM` takes over each string, and
    // on failure the Ref drops a partly filled tuple whose empty slots are null.
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    if (!names) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      PyObject* name = new_str(keys[i]);
      if (name == nullptr) return nullptr;
      PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    }
    // `PyModule_AddObject` steals the reference only when it succeeds, so the Ref gives it up only
    // after success and still owns it after a failure.
    if (PyModule_AddObject(module.get(), "_CONFIG_KEYS", names.get()) < 0) return nullptr;
    (void)names.release();
  }
  // The extra reference belongs to `g_module`, so the cached module outlives its removal from
  // `sys.modules`; the released reference goes to the import system.
  Py_INCREF(module.get());
  g_module = module.get();
  return module.release();
}

// The module's start as the import system calls it: a C++ exception (the tables above are
// built with allocating C++ code) becomes MemoryError or ImportError from the import
// rather than ending the process.
PyObject* guarded_init() noexcept {
  try {
    return init_module();
  } catch (...) {
    // The exception is translated into a Python error so that import fails normally instead of
    // letting a C++ exception cross the C boundary.
    raise_current_exception(PyExc_ImportError);
    return nullptr;
  }
}

}  // namespace

}  // namespace korva::py

// The import system finds this entry point by its name, which must be `PyInit_` followed by the
// module name `_korva`.
PyMODINIT_FUNC PyInit__korva() {
  return korva::py::guarded_init();
}
