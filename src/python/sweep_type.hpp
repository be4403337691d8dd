// The engine side of Market.sweep: `_Sweep` starts a sweep's combinations on threads of
// their own as soon as it is built, and hands finished ones back to the Python loop that
// collects them, with the interpreter lock released while it waits (so Ctrl-C reaches that
// loop at once).
#pragma once

#include "python/ref.hpp"

namespace korva::py {

// Adds _Sweep to the module.
bool init_sweep_type(PyObject* module);

}  // namespace korva::py
