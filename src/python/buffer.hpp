// Engine memory handed to NumPy without a copy.
//
// A `korva._korva._Buffer` exports one C-contiguous block of doubles or 64-bit integers
// through the buffer protocol (one or two dimensions) and keeps the block alive through
// its owner, so `numpy.asarray(buffer)` wraps the engine's own memory. A read-only buffer
// refuses writable views, which keeps shared market cells immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/matrix.hpp"
#include "python/ref.hpp"

namespace korva::py {

// Adds the Buffer type to the module.
bool init_buffer_type(PyObject* module);

// The matrix's cells as a rows x cols float64 buffer sharing the matrix's storage. A
// writable buffer gets cells of its own when the matrix shares them with another.
PyResult<Ref> export_cells(Matrix m, bool writable);

// The values moved into a one-dimensional writable buffer.
PyResult<Ref> export_values(std::vector<double> values);
PyResult<Ref> export_values(std::vector<std::int64_t> values);

}  // namespace korva::py
