/*
 * A Python type, _Sweep, owning one core Sweep. sweep_new checks its arguments, turns each spec
 * and config pair into a SweepJob, and builds the Sweep from them. Python then polls wait() for
 * finished combinations, may call hold() or cancel(), and calls join() to block until the workers
 * stop. The Sweep pointer lives in memory from tp_alloc, so it is constructed by placement new and
 * destroyed explicitly in sweep_dealloc. Blocking steps (wait, join and destruction) run without
 * the GIL.
 */
#include "python/sweep_type.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/sweep.hpp"
#include "python/binding.hpp"
#include "python/config.hpp"
#include "python/market_type.hpp"
#include "python/strategy_arg.hpp"
#include "python/unlocked.hpp"

namespace korva::py {

namespace {

struct SweepObject {
  // tp_alloc provides raw memory rather than running a C++ constructor, so this member's lifetime
  // is managed by hand in sweep_new and sweep_dealloc.
  PyObject_HEAD std::unique_ptr<Sweep> sweep;
};

PyTypeObject g_sweep_type = blank_type();

Sweep& sweep_of(PyObject* self) {
  // Dereferences without a check; sweep_new, the type's tp_new, sets the pointer before the object
  // is returned.
  return *reinterpret_cast<SweepObject*>(self)->sweep;
}

// A non-negative int argument.
PyResult<std::size_t> size_arg(const char* param, PyObject* obj) {
  // bool is rejected even though it subclasses int, so True is not taken as 1.
  if (!PyLong_Check(obj) || PyBool_Check(obj)) {
    raise_cannot_cast(obj, "int");
    return argument_error(param);
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // -1 together with a pending error means the value was negative or too large. The OverflowError
  // is replaced, so -3 for threads raises "threads must be a non-negative int".
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return raise(PyExc_ValueError, std::string(param) + " must be a non-negative int");
  }
  return static_cast<std::size_t>(v);
}

// _Sweep(market, specs, configs, price_key, threads, cache_bytes, keep_weights,
// keep_trades): specs and configs are lists of one length (a config None or a dict).
PyObject* sweep_new(PyTypeObject*, PyObject* args, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    PyObject *market_arg, *specs_arg, *configs_arg, *price_arg, *threads_arg, *cache_arg;
    int keep_weights = 0, keep_trades = 0;
    // O! accepts only list objects for specs and configs, and p converts the truth value of the
    // two flags to 0 or 1.
    if (!PyArg_ParseTuple(args, "OO!O!OOOpp:_Sweep", &market_arg, &PyList_Type, &specs_arg,
                          &PyList_Type, &configs_arg, &price_arg, &threads_arg, &cache_arg,
                          &keep_weights, &keep_trades)) {
      return raised();
    }
    std::shared_ptr<const Market> market = market_from(market_arg);
    if (!market) return argument_error("market");
    // The lengths are compared before any spec is parsed, so job i always pairs specs[i] with
    // configs[i].
    if (PyList_GET_SIZE(specs_arg) != PyList_GET_SIZE(configs_arg)) {
      return raise(PyExc_ValueError, "specs and configs differ in length");
    }
    auto price_key = str_arg("price_key", price_arg);
    if (!price_key) return raised();
    auto threads = size_arg("threads", threads_arg);
    if (!threads) return raised();
    auto cache_bytes = size_arg("cache_bytes", cache_arg);
    if (!cache_bytes) return raised();
    std::vector<SweepJob> jobs;
    jobs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(specs_arg)));
    // The first spec or config that fails to convert abandons the whole construction.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(specs_arg); ++i) {
      auto expr = strategy_expr(PyList_GET_ITEM(specs_arg, i));
      if (!expr) return raised();
      auto config_dict = optional_dict_arg("config", PyList_GET_ITEM(configs_arg, i));
      if (!config_dict) return raised();
      auto config = config_from_py(*config_dict);
      if (!config) return raised();
      jobs.push_back({std::move(*expr), *config});
    }
    SweepOptions options;
    // A thread count of 0 is treated as 1.
    options.threads = std::max<std::size_t>(*threads, 1);
    options.cache_bytes = *cache_bytes;
    options.keep_weights = keep_weights != 0;
    options.keep_trades = keep_trades != 0;
    PyObject* obj = g_sweep_type.tp_alloc(&g_sweep_type, 0);
    if (obj == nullptr) return raised();
    Ref owned = Ref::steal(obj);
    // The member is constructed in place before the assignment below, because the memory from
    // tp_alloc holds no live unique_ptr.
    new (&reinterpret_cast<SweepObject*>(obj)->sweep) std::unique_ptr<Sweep>();
    reinterpret_cast<SweepObject*>(obj)->sweep = std::make_unique<Sweep>(
        std::move(market), std::move(jobs), std::string(*price_key), options);
    return owned;
  });
}

void sweep_dealloc(PyObject* self) {
  auto& sweep = reinterpret_cast<SweepObject*>(self)->sweep;
  if (sweep) {
    // The workers never touch Python objects: stop them without holding the lock.
    Py_BEGIN_ALLOW_THREADS sweep.reset();
    Py_END_ALLOW_THREADS
  }
  // Matches the placement new in sweep_new; the memory itself is freed by tp_free.
  sweep.~unique_ptr();
  Py_TYPE(self)->tp_free(self);
}

// wait(timeout): a list of (index, _BacktestData or None, error text or None) of the
// combinations finished since the last call; waits up to `timeout` seconds for one.
PyObject* sweep_wait(PyObject* self, PyObject* timeout_arg) {
  return guarded([&]() -> PyResult<Ref> {
    const double seconds = PyFloat_AsDouble(timeout_arg);
    if (seconds == -1.0 && PyErr_Occurred()) return argument_error("timeout");
    const auto timeout = std::chrono::milliseconds(
        static_cast<long long>(std::isfinite(seconds) && seconds > 0.0 ? seconds * 1000.0 : 0.0));
    Sweep& sweep = sweep_of(self);
    auto done = unlocked([&] { return sweep.wait(timeout); });
    if (!done) return raised();
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return raised();
    for (SweepDone& d : *done) {
      Ref index = Ref::steal(PyLong_FromSize_t(d.index));
      if (!index) return raised();
      Ref data = Ref::borrow(Py_None);
      Ref error = Ref::borrow(Py_None);
      // Each tuple carries exactly one of the data and the error text, and the other is None.
      if (d.outcome) {
        data = Ref::steal(backtest_object(std::move(*d.outcome)));
      } else {
        error = Ref::steal(new_str(d.outcome.error().display()));
      }
      if (!data || !error) return raised();
      // PyTuple_Pack adds its own references, so the Refs here release theirs at the end of the
      // iteration.
      Ref item = Ref::steal(PyTuple_Pack(3, index.get(), data.get(), error.get()));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return raised();
    }
    return list;
  });
}

PyObject* sweep_finished(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    // Py_True and Py_False are shared objects, so the returned value needs a new reference of its
    // own.
    return Ref::borrow(sweep_of(self).finished() ? Py_True : Py_False);
  });
}

PyObject* sweep_hold(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    sweep_of(self).hold();
    return Ref::borrow(Py_None);
  });
}

PyObject* sweep_cancel(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    sweep_of(self).cancel();
    return Ref::borrow(Py_None);
  });
}

PyObject* sweep_join(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    Sweep& sweep = sweep_of(self);
    {
      // The GIL is released only for this scope and is taken back before the None result is built.
      const detail::ReleasedLock released;
      sweep.join();
    }
    return Ref::borrow(Py_None);
  });
}

// stats(): the shared results' counts and the most combinations that ran at once:
// {"computed", "taken", "kept_bytes", "peak_bytes", "most_running"}.
PyObject* sweep_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyResult<Ref> {
    const SharedResults::Stats s = sweep_of(self).cache_stats();
    // The "n" format reads Py_ssize_t, hence each count is cast.
    Ref out = Ref::steal(Py_BuildValue(
        "{s:n,s:n,s:n,s:n,s:n}", "computed", static_cast<Py_ssize_t>(s.computed), "taken",
        static_cast<Py_ssize_t>(s.taken), "kept_bytes", static_cast<Py_ssize_t>(s.kept_bytes),
        "peak_bytes", static_cast<Py_ssize_t>(s.peak_bytes), "most_running",
        static_cast<Py_ssize_t>(sweep_of(self).most_running())));
    if (!out) return raised();
    return out;
  });
}

PyMethodDef g_sweep_methods[] = {
    {"wait", sweep_wait, METH_O, "wait(timeout): the combinations finished since the last call."},
    {"finished", sweep_finished, METH_NOARGS, "Whether every combination has been handed out."},
    {"hold", sweep_hold, METH_NOARGS, "No combination starts any more; running ones finish."},
    {"cancel", sweep_cancel, METH_NOARGS, "Stops starting and interrupts running combinations."},
    {"join", sweep_join, METH_NOARGS, "Waits for the workers to stop."},
    {"stats", sweep_stats, METH_NOARGS, "Counts of the shared results."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init_sweep_type(PyObject* module) {
  g_sweep_type.tp_name = "korva._korva._Sweep";
  g_sweep_type.tp_basicsize = sizeof(SweepObject);
  g_sweep_type.tp_dealloc = sweep_dealloc;
  // Without Py_TPFLAGS_BASETYPE, _Sweep cannot be subclassed from Python.
  g_sweep_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_sweep_type.tp_doc = "A running parameter sweep over a _MarketData.";
  g_sweep_type.tp_methods = g_sweep_methods;
  // Construction happens entirely in tp_new; there is no tp_init.
  g_sweep_type.tp_new = sweep_new;
  return add_type(module, &g_sweep_type, "_Sweep");
}

}  // namespace korva::py
