// Market data from Python: a data frame (any object with `index` and `columns` and a
// `to_numpy()` method) or a dict with "dates", "symbols" and "data", turned into a Panel.
//
// Only public attributes and methods of the given objects are used; no data-frame
// library is imported. When the cells arrive as a plain NumPy array with a two-dimensional
// numeric buffer (float, integer or bool items, any strides) they are read straight from
// the buffer; otherwise the rows are iterated. Both paths give the same panel and the
// same errors.
//
// A cell is None (missing: NaN) or goes through the float conversion; lenient reading
// refuses any other cell, pd.NA included, with "panel cells must be numbers or None",
// whatever the frame's shape. A frame's cells are those of `to_numpy()`, except where
// that turned a missing-value object into NaN (a frame of one nullable or Arrow-backed
// column does): then they are those of `to_numpy(dtype=object)`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/panel.hpp"
#include "python/ref.hpp"

namespace korva::py {

// Interns the attribute names the conversion looks up; called once at module start.
bool init_panel_input();

// How a panel is read. Lenient: what run_backtest and evaluate accept, with their
// messages. Strict: what a Market accepts; every date must also be a calendar date of the
// years 1 to 9999, every message names the panel, and pd.NA is a missing cell like None.
enum class Strictness { Lenient, Strict };

// Dates become YYYYMMDD integers in the object's order; symbols and dates are neither
// sorted nor de-duplicated; cells the input does not reach stay NaN. KeyboardInterrupt,
// SystemExit, MemoryError and other non-Exception errors raised by the input's own code
// pass through unchanged.
PyResult<Panel> panel_from_py(std::string_view name, PyObject* value,
                              Strictness strictness = Strictness::Lenient);

// Every item of a `panels` dict, in the dict's order: a str key (the series name) and a
// panel read by panel_from_py. The first failure is raised; a dict that changes size
// while it is read raises RuntimeError.
PyResult<std::vector<std::pair<std::string, Panel>>> read_panels(PyObject* panels,
                                                                 Strictness strictness);

// An int (or an object with an integer index conversion) in the 32-bit range as it is;
// else `strftime("%Y%m%d")` of a date object or the digits of a str, parsed as a 32-bit
// integer.
PyResult<std::int32_t> date_to_i32(PyObject* obj);

// The panel as a new dict {"data": rows of floats, "dates": ints, "symbols": strs}, the
// form panel_from_py reads back.
PyResult<Ref> panel_to_py(const Panel& panel);

}  // namespace korva::py
