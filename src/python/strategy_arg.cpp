/*
 * Turns a strategy argument into JSON text or a parsed brindle::Expr, and maps engine errors to
 * Python exceptions. strategy_expr always passes through strategy_json first, so JSON text,
 * brindle source and dict trees all end up as JSON that read_expr parses.
 */
#include "python/strategy_arg.hpp"

#include "brindle/expr.hpp"
#include "brindle/parser.hpp"
#include "json/value.hpp"
#include "python/convert.hpp"

namespace korva::py {

namespace {

// White_Space code points (what "leading whitespace" means for a spec string).
bool is_unicode_space(Py_UCS4 ch) {
  return (ch >= 0x09 && ch <= 0x0D) || ch == 0x20 || ch == 0x85 || ch == 0xA0 || ch == 0x1680 ||
         (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 || ch == 0x202F ||
         ch == 0x205F || ch == 0x3000;
}

}  // namespace

PyResult<std::string> strategy_json(PyObject* spec) {
  if (PyUnicode_Check(spec)) {
    // Strict UTF-8 reading comes first, so a str with a lone surrogate raises before any parsing.
    auto text = utf8(spec);
    if (!text) return raised();
    const int kind = PyUnicode_KIND(spec);
    const void* data = PyUnicode_DATA(spec);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(spec);
    Py_ssize_t i = 0;
    while (i < length && is_unicode_space(PyUnicode_READ(kind, data, i))) ++i;
    // Only the first non-space character is checked; the JSON text is returned unchanged, and its
    // validity is left to read_expr.
    if (i < length && PyUnicode_READ(kind, data, i) == '{') return std::string(*text);
    auto tree = brindle::parse(*text);
    if (!tree) return raise(PyExc_ValueError, "brindle parse: " + tree.error().display());
    return json::write(*tree);
  }
  auto tree = py_to_json(spec);
  if (!tree) return raised();
  if (!tree->is_object()) {
    return raise(PyExc_ValueError, "spec must be brindle source, a JSON string, or an Expr dict");
  }
  return json::write(*tree);
}

std::unexpected<Raised> raise_engine(const EngineError& error) {
  if (error.is_interrupted()) {
    // An interruption caused by a Python exception that is still set keeps that exception.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return raised();
  }
  return raise(PyExc_ValueError, error.display());
}

PyResult<brindle::Expr> strategy_expr(PyObject* spec) {
  auto json = strategy_json(spec);
  if (!json) return raised();
  auto expr = brindle::read_expr(*json);
  if (!expr) return raise_engine(EngineError::eval(std::move(expr).error()));
  return std::move(*expr);
}

}  // namespace korva::py
