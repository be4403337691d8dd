// The strategy argument of every engine call and the engine's errors as Python exceptions.
#pragma once

#include <string>

#include "brindle/expr.hpp"
#include "core/error.hpp"
#include "python/ref.hpp"

namespace korva::py {

// A str whose first non-blank character is "{" is JSON text, taken whole; any other str
// is brindle source (a parse error raises ValueError "brindle parse: {error}"); anything
// else is a tree converted to JSON, which must be an object.
PyResult<std::string> strategy_json(PyObject* spec);

// The strategy argument read into a tree (a reader error raises ValueError).
PyResult<brindle::Expr> strategy_expr(PyObject* spec);

// ValueError with the error's display text; KeyboardInterrupt for an interruption whose
// cause was not raised already.
std::unexpected<Raised> raise_engine(const EngineError& error);

}  // namespace korva::py
