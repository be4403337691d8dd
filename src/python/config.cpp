/*
 * Builds a BacktestConfig from an optional Python dict. Each key is looked up in a table of named
 * setters, which convert its value into the matching field. Keys absent from the dict keep
 * BacktestConfig's defaults, and unknown keys raise ValueError. A compile-time check ties the
 * table's names and order to kConfigKeys, which is also the order config_keys reports.
 */
#include "python/config.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/config_keys.hpp"

namespace korva::py {

namespace {

PyResult<void> read_float(PyObject* value, double& out) {
  const double d = PyFloat_AsDouble(value);
  // -1.0 is a valid result, so only a pending exception marks failure.
  if (d == -1.0 && PyErr_Occurred()) return raised();
  out = d;
  return {};
}

PyResult<void> read_size(PyObject* value, std::size_t& out) {
  // PyNumber_Index refuses floats. PyLong_AsUnsignedLongLong raises OverflowError for negative
  // values and for values past 64 bits, and it too signals failure with -1 only together with an
  // exception.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return raised();
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  out = static_cast<std::size_t>(n);
  return {};
}

PyResult<void> read_key(PyObject* value, std::optional<std::string>& out) {
  // None clears the key rather than setting it.
  if (value == Py_None) {
    out.reset();
    return {};
  }
  if (!PyUnicode_Check(value)) return raise_cannot_cast(value, "str");
  auto text = utf8(value);
  if (!text) return raised();
  out = std::string(*text);
  return {};
}

// The knobs by name, in the order the documentation lists them.
struct Knob {
  std::string_view name;
  PyResult<void> (*set)(BacktestConfig& config, PyObject* value);
};

// Captureless lambdas convert to plain function pointers, which lets the table be constexpr.
constexpr Knob kKnobs[] = {
    {"fee_ratio", [](BacktestConfig& c, PyObject* v) { return read_float(v, c.fee_ratio); }},
    {"tax_ratio", [](BacktestConfig& c, PyObject* v) { return read_float(v, c.tax_ratio); }},
    {"position_limit",
     [](BacktestConfig& c, PyObject* v) { return read_float(v, c.position_limit); }},
    {"slippage_ratio",
     [](BacktestConfig& c, PyObject* v) { return read_float(v, c.slippage_ratio); }},
    {"initial_capital",
     [](BacktestConfig& c, PyObject* v) { return read_float(v, c.initial_capital); }},
    {"max_participation",
     [](BacktestConfig& c, PyObject* v) { return read_float(v, c.max_participation); }},
    {"impact_coef", [](BacktestConfig& c, PyObject* v) { return read_float(v, c.impact_coef); }},
    {"delist_after", [](BacktestConfig& c, PyObject* v) { return read_size(v, c.delist_after); }},
    {"delist_haircut",
     [](BacktestConfig& c, PyObject* v) { return read_float(v, c.delist_haircut); }},
    {"bootstrap_samples",
     [](BacktestConfig& c, PyObject* v) { return read_size(v, c.bootstrap_samples); }},
    {"bootstrap_block",
     [](BacktestConfig& c, PyObject* v) { return read_size(v, c.bootstrap_block); }},
    {"benchmark_key", [](BacktestConfig& c, PyObject* v) { return read_key(v, c.benchmark_key); }},
};

// The knobs are the documented keys, in the documented order.
consteval bool knobs_are_the_documented_keys() {
  if (std::size(kKnobs) != std::size(kConfigKeys)) return false;
  for (std::size_t i = 0; i < std::size(kKnobs); ++i) {
    if (kKnobs[i].name != kConfigKeys[i].name) return false;
  }
  return true;
}
// Fails the build if a knob is added, removed, renamed or reordered without the same change to
// kConfigKeys.
static_assert(knobs_are_the_documented_keys());

PyResult<void> set_knob(BacktestConfig& config, std::string_view key, PyObject* value) {
  for (const Knob& knob : kKnobs) {
    if (knob.name == key) return knob.set(config, value);
  }
  // A key such as "fees" fails with "unknown config key `fees`".
  return raise(PyExc_ValueError, "unknown config key `" + std::string(key) + "`");
}

}  // namespace

PyResult<BacktestConfig> config_from_py(PyObject* config) {
  BacktestConfig out;
  if (config == nullptr || config == Py_None) return out;
  // config must already be a dict, since PyDict_GET_SIZE and PyDict_Next do no type check.
  const Py_ssize_t size = PyDict_GET_SIZE(config);
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(config, &pos, &k, &v)) {
    // Value conversions may run user code (__float__, __index__) that edits the dict.
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    if (!PyUnicode_Check(key.get())) return raise_cannot_cast(key.get(), "str");
    auto text = utf8(key.get());
    if (!text) return raised();
    if (!set_knob(out, *text, value.get())) return raised();
    // Only a change in size is detected, reported with Python's own message. On any error the
    // partly filled config is discarded.
    if (PyDict_GET_SIZE(config) != size) {
      return raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  }
  return out;
}

std::vector<std::string_view> config_keys() {
  std::vector<std::string_view> out;
  // The names come out in table order, which the static_assert ties to the documented order.
  for (const Knob& knob : kKnobs) out.push_back(knob.name);
  return out;
}

}  // namespace korva::py
