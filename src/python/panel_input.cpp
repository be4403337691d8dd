#include "python/panel_input.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/market.hpp"
#include "core/parallel.hpp"
#include "python/unlocked.hpp"

namespace korva::py {

namespace {

// Interned names, created once by init_panel_input.
struct Names {
  PyObject* columns = nullptr;
  PyObject* index = nullptr;
  PyObject* to_numpy = nullptr;
  PyObject* tolist = nullptr;
  PyObject* strftime = nullptr;
  PyObject* date_format = nullptr;
  PyObject* dates = nullptr;
  PyObject* symbols = nullptr;
  PyObject* data = nullptr;
  PyObject* dtypes = nullptr;
  PyObject* dtype = nullptr;
  PyObject* numpy = nullptr;
  PyObject* pandas = nullptr;
  PyObject* na = nullptr;
  PyObject* dtype_keyword = nullptr;  // ("dtype",): keyword names of a vectorcall
};
Names names;

std::unexpected<Raised> raise_panel(std::string_view name, std::string_view what) {
  std::string message = "panel `";
  message += name;
  message += "`";
  message += what;
  return raise(PyExc_ValueError, message);
}

// The panel being read: its name and how strictly it is read.
struct Source {
  std::string_view name;
  Strictness strictness;
  // Strict reading only: pandas' missing-value singleton (pd.NA) when pandas is loaded,
  // a missing cell like None; nothing otherwise.
  Ref missing;

  bool strict() const { return strictness == Strictness::Strict; }
  // What strict messages start with: "panel `{name}`: ".
  std::string prefix() const {
    return strict() ? "panel `" + std::string(name) + "`: " : std::string();
  }
};

// ---------------------------------------------------------------------------------------
// Dates

// Decimal 32-bit integer over code points: an optional sign, then ASCII digits only.
// Returns the failure reason, or nullptr with the value in `out`.
template <typename CodePointAt>
const char* parse_i32(Py_ssize_t length, CodePointAt at, std::int32_t& out) {
  if (length == 0) return "cannot parse integer from empty string";
  Py_ssize_t i = 0;
  bool negative = false;
  const Py_UCS4 first = at(0);
  if (first == '+' || first == '-') {
    if (length == 1) return "invalid digit found in string";
    negative = first == '-';
    i = 1;
  }
  std::int64_t value = 0;
  for (; i < length; ++i) {
    const Py_UCS4 ch = at(i);
    if (ch < '0' || ch > '9') return "invalid digit found in string";
    const int digit = static_cast<int>(ch - '0');
    value = value * 10 + (negative ? -digit : digit);
    if (value > std::numeric_limits<std::int32_t>::max()) {
      return "number too large to fit in target type";
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
      return "number too small to fit in target type";
    }
  }
  out = static_cast<std::int32_t>(value);
  return nullptr;
}

// Makes the code points of a str readable (a no-op on current interpreters).
bool ready(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(str) == 0;
#else
  (void)str;
  return true;
#endif
}

std::unexpected<Raised> raise_bad_date(const std::string& prefix, PyObject* text,
                                       const char* reason) {
  PyErr_Format(PyExc_ValueError, "%sbad date `%U`: %s", prefix.c_str(), text, reason);
  return raised();
}

// Clears a failed conversion's exception so that the caller can go on (or raise its own
// message), unless the exception must pass through unchanged (see fatal_pending).
PyResult<void> clear_unless_fatal() {
  if (fatal_pending()) return raised();
  PyErr_Clear();
  return {};
}

// Step 1 of date_to_i32: an integer in the 32-bit range, or nothing (no error set).
PyResult<std::optional<std::int32_t>> integer_date(PyObject* obj) {
  // Strings and date objects have no index conversion: skip raising and clearing an error.
  if (!PyLong_Check(obj) && !PyIndex_Check(obj)) return std::nullopt;
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) {
    if (!clear_unless_fatal()) return raised();
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    if (!clear_unless_fatal()) return raised();
    return std::nullopt;
  }
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

// ---------------------------------------------------------------------------------------
// Symbols

PyResult<Symbols> read_labels(PyObject* iterable) {
  Symbols symbols;
  Ref iter = Ref::steal(PyObject_GetIter(iterable));
  if (!iter) return raised();
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    Ref text = Ref::steal(PyObject_Str(item.get()));
    if (!text) return raised();
    auto view = utf8(text.get());
    if (!view) return raised();
    symbols.emplace_back(*view);
  }
  if (PyErr_Occurred()) return raised();
  return symbols;
}

PyResult<Symbols> read_symbols(const Source& src, PyObject* iterable) {
  if (src.strict() && PyUnicode_Check(iterable)) {
    return raise(PyExc_TypeError, src.prefix() + "symbols must be a list of str, not a str");
  }
  Symbols symbols;
  Ref iter = Ref::steal(PyObject_GetIter(iterable));
  if (!iter) return raised();
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    if (!PyUnicode_Check(item.get())) {
      if (!src.strict()) return raise_cannot_cast(item.get(), "str");
      return raise(PyExc_TypeError,
                   src.prefix() + "symbols must be str, not " + type_name(item.get()));
    }
    auto view = utf8(item.get());
    if (!view) return raised();
    symbols.emplace_back(*view);
  }
  if (PyErr_Occurred()) return raised();
  return symbols;
}

// ---------------------------------------------------------------------------------------
// Cells, generic path: iterate the rows and their cells.

// Cell (r, c): None (and for strict reading pd.NA) stays NaN, anything else goes through
// the float conversion. Complex numbers are refused like any other value float() refuses,
// also NumPy's, whose conversion would drop the imaginary part.
PyResult<void> store_cell(const Source& src, PyObject* cell, std::size_t r, std::size_t c,
                          double& dst) {
  if (cell == Py_None || (src.missing && cell == src.missing.get())) return {};
  if (PyFloat_CheckExact(cell)) {
    dst = PyFloat_AS_DOUBLE(cell);
    return {};
  }
  const auto refuse = [&]() -> std::unexpected<Raised> {
    if (!src.strict()) return raise(PyExc_ValueError, "panel cells must be numbers or None");
    return raise(PyExc_ValueError, src.prefix() + "the cell in row " + std::to_string(r) +
                                       ", column " + std::to_string(c) +
                                       " must be a number or None, not " + type_name(cell));
  };
  if (PyComplex_Check(cell)) return refuse();
  const double d = PyFloat_AsDouble(cell);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!clear_unless_fatal()) return raised();
    return refuse();
  }
  dst = d;
  return {};
}

std::unexpected<Raised> raise_wide_row(std::string_view name, std::size_t r) {
  return raise_panel(name, ": row " + std::to_string(r) + " has more cells than symbols");
}

PyResult<void> read_row(const Source& src, std::size_t r, PyObject* row, Matrix& m) {
  const std::size_t cols = m.cols();
  double* out = m.row(r);
  if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
    // Same order of events as iteration; the size is re-read because a cell's float
    // conversion may run code that shrinks a list.
    for (Py_ssize_t c = 0; c < PySequence_Fast_GET_SIZE(row); ++c) {
      const auto col = static_cast<std::size_t>(c);
      if (col == cols) return raise_wide_row(src.name, r);
      Ref cell = Ref::borrow(PySequence_Fast_GET_ITEM(row, c));
      if (!store_cell(src, cell.get(), r, col, out[c])) return raised();
    }
    return {};
  }
  Ref iter = Ref::steal(PyObject_GetIter(row));
  if (!iter) return raised();
  std::size_t c = 0;
  while (Ref cell = Ref::steal(PyIter_Next(iter.get()))) {
    if (c == cols) return raise_wide_row(src.name, r);
    if (!store_cell(src, cell.get(), r, c, out[c])) return raised();
    ++c;
  }
  if (PyErr_Occurred()) return raised();
  return {};
}

PyResult<void> read_rows(const Source& src, PyObject* rows, Matrix& m) {
  Ref iter = Ref::steal(PyObject_GetIter(rows));
  if (!iter) return raised();
  std::size_t r = 0;
  while (Ref row = Ref::steal(PyIter_Next(iter.get()))) {
    // A long walk over Python rows answers Ctrl-C.
    if (PyErr_CheckSignals() < 0) return raised();
    if (r == m.rows()) return raise_panel(src.name, ": more data rows than dates");
    if (!read_row(src, r, row.get(), m)) return raised();
    ++r;
  }
  if (PyErr_Occurred()) return raised();
  return {};
}

// ---------------------------------------------------------------------------------------
// Cells, fast path: a two-dimensional numeric buffer read in place.

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // Requests a strided view with its item format; false (no error set) when refused.
  bool acquire(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return false;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

enum class Item { F64, F32, I8, I16, I32, I64, U8, U16, U32, U64, Bool };

// The item type of a buffer whose cells this path can read, or none (half floats,
// complex numbers, objects, records, foreign byte order) for the generic path.
std::optional<Item> item_of(const Py_buffer& view) {
  const char* f = view.format != nullptr ? view.format : "B";
  char order = '@';
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
  if (f[0] == '\0' || f[1] != '\0') return std::nullopt;
  constexpr bool kLittle = std::endian::native == std::endian::little;
  if ((order == '<' && !kLittle) || ((order == '>' || order == '!') && kLittle)) {
    return std::nullopt;
  }
  const Py_ssize_t size = view.itemsize;
  auto by_size = [size](Item i8, Item i16, Item i32, Item i64) -> std::optional<Item> {
    switch (size) {
      case 1:
        return i8;
      case 2:
        return i16;
      case 4:
        return i32;
      case 8:
        return i64;
      default:
        return std::nullopt;
    }
  };
  switch (f[0]) {
    case 'd':
      return size == 8 ? std::optional(Item::F64) : std::nullopt;
    case 'f':
      return size == 4 ? std::optional(Item::F32) : std::nullopt;
    case '?':
      return size == 1 ? std::optional(Item::Bool) : std::nullopt;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      return by_size(Item::I8, Item::I16, Item::I32, Item::I64);
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      return by_size(Item::U8, Item::U16, Item::U32, Item::U64);
    default:
      return std::nullopt;
  }
}

// A one-byte bool item; any non-zero byte reads as true.
struct BoolByte {
  unsigned char byte;
};

template <typename T>
inline double load(const char* p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::is_same_v<T, BoolByte>) {
    return x.byte != 0 ? 1.0 : 0.0;
  } else {
    return static_cast<double>(x);
  }
}

template <typename T>
inline std::int64_t load_int(const char* p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  return static_cast<std::int64_t>(x);
}

// Copies rows [r_begin, r_end) of the cols-wide block at `base` (byte strides s0 between
// rows, s1 between cells) into the same rows of `out` (`stride` doubles apart). Column-major
// sources are walked in square tiles (rows inside a tile written contiguously) so the
// strided reads of a tile stay cached.
template <typename T>
void copy_rows(const char* base, Py_ssize_t s0, Py_ssize_t s1, std::size_t r_begin,
               std::size_t r_end, std::size_t cols, double* out, std::size_t stride) {
  const auto nc = static_cast<Py_ssize_t>(cols);
  const auto rb = static_cast<Py_ssize_t>(r_begin);
  const auto re = static_cast<Py_ssize_t>(r_end);
  if (std::abs(s1) <= std::abs(s0)) {
    for (Py_ssize_t r = rb; r < re; ++r) {
      const char* src = base + r * s0;
      double* dst = out + static_cast<std::size_t>(r) * stride;
      for (Py_ssize_t c = 0; c < nc; ++c) dst[c] = load<T>(src + c * s1);
    }
    return;
  }
  constexpr Py_ssize_t kTile = 64;
  for (Py_ssize_t r0 = rb; r0 < re; r0 += kTile) {
    const Py_ssize_t r1 = std::min(re, r0 + kTile);
    for (Py_ssize_t c0 = 0; c0 < nc; c0 += kTile) {
      const Py_ssize_t c1 = std::min(nc, c0 + kTile);
      for (Py_ssize_t r = r0; r < r1; ++r) {
        const char* src = base + r * s0;
        double* dst = out + static_cast<std::size_t>(r) * stride;
        for (Py_ssize_t c = c0; c < c1; ++c) dst[c] = load<T>(src + c * s1);
      }
    }
  }
}

// The rows x cols block at `base` into the top-left corner of `m`, in blocks of rows on the
// engine's pool with the interpreter lock released: the buffer is held, so the array
// cannot be resized or freed meanwhile.
template <typename T>
void copy_block(const char* base, Py_ssize_t s0, Py_ssize_t s1, std::size_t rows, std::size_t cols,
                Matrix& m) {
  double* out = m.data();
  const std::size_t stride = m.cols();
  const detail::ReleasedLock unlocked;
  parallel_for(rows, 256, [&](std::size_t r0, std::size_t r1) {
    copy_rows<T>(base, s0, s1, r0, r1, cols, out, stride);
  });
}

// Whether `rows` is a plain NumPy array. Only there do the buffer's cells, the cells met
// by iterating the array and the cells of its `tolist()` agree: subclasses change
// iteration or `tolist` (masked arrays yield None for masked cells, matrices yield
// matrices), and a two-dimensional memoryview cannot be iterated at all.
bool plain_ndarray(PyObject* rows) {
  return std::string_view(Py_TYPE(rows)->tp_name) == "numpy.ndarray";
}

// Reads the cells from a two-dimensional numeric buffer. Gives no value (and sets no
// error) when `rows` is not a plain array exposing such a buffer.
// The matrix is allocated here: without a NaN fill when the buffer covers every cell.
std::optional<PyResult<void>> read_buffer(std::string_view name, PyObject* rows,
                                          std::size_t want_rows, std::size_t want_cols, Matrix& m) {
  if (!plain_ndarray(rows)) return std::nullopt;
  Buffer buffer;
  if (!buffer.acquire(rows)) return std::nullopt;
  const Py_buffer& view = buffer.view();
  if (view.ndim != 2 || view.shape == nullptr || view.strides == nullptr ||
      view.suboffsets != nullptr) {
    return std::nullopt;
  }
  const auto item = item_of(view);
  if (!item) return std::nullopt;
  const auto nrows = static_cast<std::size_t>(view.shape[0]);
  const auto ncols = static_cast<std::size_t>(view.shape[1]);
  // The checks of the row walk, in the order in which it would meet them.
  if (nrows > 0) {
    if (want_rows == 0) return raise_panel(name, ": more data rows than dates");
    if (ncols > want_cols) return raise_wide_row(name, 0);
    if (nrows > want_rows) return raise_panel(name, ": more data rows than dates");
  }
  m = nrows == want_rows && ncols == want_cols ? Matrix::uninitialized(want_rows, want_cols)
                                               : Matrix(want_rows, want_cols);
  const char* base = static_cast<const char*>(view.buf);
  const Py_ssize_t s0 = view.strides[0];
  const Py_ssize_t s1 = view.strides[1];
  switch (*item) {
    case Item::F64:
      copy_block<double>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::F32:
      copy_block<float>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::I8:
      copy_block<std::int8_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::I16:
      copy_block<std::int16_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::I32:
      copy_block<std::int32_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::I64:
      copy_block<std::int64_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::U8:
      copy_block<std::uint8_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::U16:
      copy_block<std::uint16_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::U32:
      copy_block<std::uint32_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::U64:
      copy_block<std::uint64_t>(base, s0, s1, nrows, ncols, m);
      break;
    case Item::Bool:
      copy_block<BoolByte>(base, s0, s1, nrows, ncols, m);
      break;
  }
  return PyResult<void>{};
}

// date_to_i32 with `prefix` in front of its messages.
PyResult<std::int32_t> date_value(PyObject* obj, const std::string& prefix) {
  auto date = integer_date(obj);
  if (!date) return raised();
  if (*date) return **date;
  auto strftime = optional_attr(obj, names.strftime);
  if (!strftime) return raised();
  if (*strftime) {
    Ref text = Ref::steal(PyObject_CallOneArg(strftime->get(), names.date_format));
    if (!text) return raised();
    if (!PyUnicode_Check(text.get())) return raise_cannot_cast(text.get(), "str");
    if (!ready(text.get())) return raised();
    const int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    std::int32_t out = 0;
    const char* reason = parse_i32(
        PyUnicode_GET_LENGTH(text.get()),
        [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); }, out);
    if (reason != nullptr) return raise_bad_date(prefix, text.get(), reason);
    return out;
  }
  if (PyUnicode_Check(obj)) {
    if (!ready(obj)) return raised();
    // Only the ASCII digits count: "2024-01-31" and "2024/01/31" both read as 20240131.
    const int kind = PyUnicode_KIND(obj);
    const void* data = PyUnicode_DATA(obj);
    std::vector<Py_UCS4> digits;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(obj); ++i) {
      const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
      if (ch >= '0' && ch <= '9') digits.push_back(ch);
    }
    std::int32_t out = 0;
    const char* reason = parse_i32(
        static_cast<Py_ssize_t>(digits.size()),
        [&](Py_ssize_t i) { return digits[static_cast<std::size_t>(i)]; }, out);
    if (reason != nullptr) return raise_bad_date(prefix, obj, reason);
    return out;
  }
  return raise(PyExc_ValueError,
               prefix + "cannot interpret `" + type_name(obj) + "` as a YYYYMMDD date");
}

// One date of the panel; strict reading also wants a calendar date.
PyResult<std::int32_t> source_date(const Source& src, PyObject* obj) {
  auto date = date_value(obj, src.prefix());
  if (!date || !src.strict() || is_market_date(*date)) return date;
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) return raised();
  return raise(PyExc_ValueError,
               src.prefix() + "date `" + utf8_lossy(text.get()) + "` is not a calendar date");
}

// The dates of a plain one-dimensional NumPy array of integers that all fit in 32 bits,
// read from its buffer: the same values iteration would give. Nothing (no error set) for
// anything else.
std::optional<Dates> integer_buffer_dates(PyObject* obj) {
  if (!plain_ndarray(obj)) return std::nullopt;
  Buffer buffer;
  if (!buffer.acquire(obj)) return std::nullopt;
  const Py_buffer& view = buffer.view();
  if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr) return std::nullopt;
  const auto item = item_of(view);
  if (!item || *item == Item::F64 || *item == Item::F32 || *item == Item::Bool) {
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(view.shape[0]);
  const char* base = static_cast<const char*>(view.buf);
  Dates dates(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* p = base + static_cast<Py_ssize_t>(i) * view.strides[0];
    std::int64_t v = 0;
    switch (*item) {
      case Item::I8:
        v = load_int<std::int8_t>(p);
        break;
      case Item::I16:
        v = load_int<std::int16_t>(p);
        break;
      case Item::I32:
        v = load_int<std::int32_t>(p);
        break;
      case Item::I64:
        v = load_int<std::int64_t>(p);
        break;
      case Item::U8:
        v = load_int<std::uint8_t>(p);
        break;
      case Item::U16:
        v = load_int<std::uint16_t>(p);
        break;
      case Item::U32:
        v = load_int<std::uint32_t>(p);
        break;
      case Item::U64: {
        const std::uint64_t u = load_int<std::uint64_t>(p);
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          return std::nullopt;
        }
        v = static_cast<std::int64_t>(u);
        break;
      }
      default:
        return std::nullopt;
    }
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;  // iteration gives the error
    }
    dates[i] = static_cast<std::int32_t>(v);
  }
  return dates;
}

PyResult<Dates> read_dates(const Source& src, PyObject* iterable) {
  if (auto fast = integer_buffer_dates(iterable)) {
    if (src.strict()) {
      for (std::int32_t d : *fast) {
        if (!is_market_date(d)) {
          return raise(PyExc_ValueError,
                       src.prefix() + "date `" + std::to_string(d) + "` is not a calendar date");
        }
      }
    }
    return std::move(*fast);
  }
  Dates dates;
  Ref iter = Ref::steal(PyObject_GetIter(iterable));
  if (!iter) return raised();
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    auto date = source_date(src, item.get());
    if (!date) return raised();
    dates.push_back(*date);
  }
  if (PyErr_Occurred()) return raised();
  return dates;
}

// Whether a rows x cols matrix of doubles can be held at all: a few short label lists
// could otherwise ask for more memory than the machine has, and filling such a block
// would end in the out-of-memory killer rather than in a MemoryError.
bool fits_in_memory(std::size_t rows, std::size_t cols) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
    return false;
  }
  const std::size_t bytes = rows * cols * sizeof(double);
  const std::size_t memory = physical_memory_bytes();
  return memory == 0 || bytes <= memory;
}

PyResult<Panel> build_panel(std::string_view name, Dates dates, Symbols symbols, Matrix m) {
  auto panel = Panel::create(std::move(dates), std::move(symbols), std::move(m));
  if (!panel) return raise_panel(name, ": " + panel.error().display());
  return std::move(*panel);
}

// Fills the matrix from `cells`: a numeric buffer when it has one, else `fallback()`
// (which yields the rows object to iterate).
template <typename Fallback>
PyResult<Panel> rows_to_panel(const Source& src, Dates dates, Symbols symbols, PyObject* cells,
                              Fallback fallback) {
  if (!fits_in_memory(dates.size(), symbols.size())) {
    PyErr_NoMemory();
    return raised();
  }
  Matrix m;
  if (auto fast = read_buffer(src.name, cells, dates.size(), symbols.size(), m)) {
    if (!*fast) return raised();
  } else {
    m = Matrix(dates.size(), symbols.size());
    auto rows = fallback();
    if (!rows) return raised();
    if (!read_rows(src, rows->get(), m)) return raised();
  }
  return build_panel(src.name, std::move(dates), std::move(symbols), std::move(m));
}

// Whether any column of the frame has a dtype other than a NumPy one (pandas' nullable,
// Arrow-backed or categorical columns); false for objects without `dtypes`.
PyResult<bool> has_foreign_dtype(PyObject* frame) {
  auto dtypes = optional_attr(frame, names.dtypes);
  if (!dtypes) return raised();
  if (!*dtypes) return false;
  Ref numpy = Ref::steal(PyImport_GetModule(names.numpy));
  if (!numpy) {
    if (PyErr_Occurred()) return raised();
    return true;  // without NumPy loaded no dtype can be one of its own
  }
  Ref numpy_dtype = Ref::steal(PyObject_GetAttr(numpy.get(), names.dtype));
  if (!numpy_dtype) return raised();
  Ref iter = Ref::steal(PyObject_GetIter(dtypes->get()));
  if (!iter) return raised();
  while (Ref dtype = Ref::steal(PyIter_Next(iter.get()))) {
    const int is_numpy = PyObject_IsInstance(dtype.get(), numpy_dtype.get());
    if (is_numpy < 0) return raised();
    if (is_numpy == 0) return true;
  }
  if (PyErr_Occurred()) return raised();
  return false;
}

// Whether a two-dimensional buffer of T holds a NaN.
template <typename T>
bool has_nan(const Py_buffer& view) {
  const char* base = static_cast<const char*>(view.buf);
  for (Py_ssize_t r = 0; r < view.shape[0]; ++r) {
    const char* row = base + r * view.strides[0];
    for (Py_ssize_t c = 0; c < view.shape[1]; ++c) {
      if (std::isnan(load<T>(row + c * view.strides[1]))) return true;
    }
  }
  return false;
}

// Whether the cells `to_numpy()` gave for a frame may be NaN where the frame holds a
// missing-value object. A frame of one pandas nullable or Arrow-backed column converts its
// pd.NA to NaN, while a frame of several such columns hands pd.NA over as an object, which
// the float conversion refuses. Frames whose columns all have NumPy dtypes, and cells
// without NaN, hide nothing.
PyResult<bool> may_hide_missing(PyObject* frame, PyObject* array) {
  if (!plain_ndarray(array)) return false;
  Buffer buffer;
  if (!buffer.acquire(array)) return false;
  const Py_buffer& view = buffer.view();
  if (view.ndim != 2 || view.shape == nullptr || view.strides == nullptr ||
      view.suboffsets != nullptr) {
    return false;
  }
  const auto item = item_of(view);
  if (item != Item::F64 && item != Item::F32) return false;
  auto foreign = has_foreign_dtype(frame);
  if (!foreign || !*foreign) return foreign;
  return item == Item::F64 ? has_nan<double>(view) : has_nan<float>(view);
}

PyResult<Panel> frame_to_panel(const Source& src, PyObject* frame, PyObject* index,
                               PyObject* columns) {
  auto dates = read_dates(src, index);
  if (!dates) return raised();
  auto symbols = read_labels(columns);
  if (!symbols) return raised();
  Ref array = Ref::steal(PyObject_CallMethodNoArgs(frame, names.to_numpy));
  if (!array) return raised();
  if (!src.strict()) {
    // Every cell is read by the same rule whatever the frame's shape: when the NaN of a
    // numeric result may stand for pd.NA, the cells are asked for again as objects.
    auto hidden = may_hide_missing(frame, array.get());
    if (!hidden) return raised();
    if (*hidden) {
      PyObject* args[] = {frame, reinterpret_cast<PyObject*>(&PyBaseObject_Type)};
      array = Ref::steal(PyObject_VectorcallMethod(
          names.to_numpy, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.dtype_keyword));
      if (!array) return raised();
    }
  }
  return rows_to_panel(
      src, std::move(*dates), std::move(*symbols), array.get(), [&]() -> PyResult<Ref> {
        Ref rows = Ref::steal(PyObject_CallMethodNoArgs(array.get(), names.tolist));
        if (!rows) return raised();
        return rows;
      });
}

// The dict's entry under `key` (exact lookup, no __missing__), or the missing-key error.
PyResult<Ref> panel_entry(std::string_view name, PyObject* dict, PyObject* key,
                          const char* key_text) {
  PyObject* item = PyDict_GetItemWithError(dict, key);
  if (item == nullptr) {
    if (PyErr_Occurred()) return raised();
    return raise_panel(name, std::string(": missing key `") + key_text + "`");
  }
  return Ref::borrow(item);
}

PyResult<Panel> dict_to_panel(const Source& src, PyObject* dict) {
  auto dates_obj = panel_entry(src.name, dict, names.dates, "dates");
  if (!dates_obj) return raised();
  auto dates = read_dates(src, dates_obj->get());
  if (!dates) return raised();
  auto symbols_obj = panel_entry(src.name, dict, names.symbols, "symbols");
  if (!symbols_obj) return raised();
  auto symbols = read_symbols(src, symbols_obj->get());
  if (!symbols) return raised();
  auto data = panel_entry(src.name, dict, names.data, "data");
  if (!data) return raised();
  return rows_to_panel(src, std::move(*dates), std::move(*symbols), data->get(),
                       [&]() -> PyResult<Ref> { return Ref::borrow(data->get()); });
}

}  // namespace

bool init_panel_input() {
  const std::pair<PyObject**, const char*> all[] = {
      {&names.columns, "columns"},   {&names.index, "index"},
      {&names.to_numpy, "to_numpy"}, {&names.tolist, "tolist"},
      {&names.strftime, "strftime"}, {&names.date_format, "%Y%m%d"},
      {&names.dates, "dates"},       {&names.symbols, "symbols"},
      {&names.data, "data"},         {&names.dtypes, "dtypes"},
      {&names.dtype, "dtype"},       {&names.numpy, "numpy"},
      {&names.pandas, "pandas"},     {&names.na, "NA"},
  };
  for (auto [slot, text] : all) {
    if (*slot == nullptr) *slot = PyUnicode_InternFromString(text);
    if (*slot == nullptr) return false;
  }
  if (names.dtype_keyword == nullptr) names.dtype_keyword = PyTuple_Pack(1, names.dtype);
  return names.dtype_keyword != nullptr;
}

PyResult<std::int32_t> date_to_i32(PyObject* obj) {
  return date_value(obj, std::string());
}

// pd.NA when pandas is loaded, else an empty Ref (no object can be pd.NA then).
PyResult<Ref> pandas_na() {
  Ref pandas = Ref::steal(PyImport_GetModule(names.pandas));
  if (!pandas) {
    if (PyErr_Occurred()) return raised();
    return Ref();
  }
  return optional_attr(pandas.get(), names.na);
}

PyResult<Panel> panel_from_py(std::string_view name, PyObject* value, Strictness strictness) {
  Source src{name, strictness, Ref()};
  if (src.strict()) {
    auto na = pandas_na();
    if (!na) return raised();
    src.missing = std::move(*na);
  }
  auto columns = optional_attr(value, names.columns);
  if (!columns) return raised();
  if (*columns) {
    auto index = optional_attr(value, names.index);
    if (!index) return raised();
    if (*index) return frame_to_panel(src, value, index->get(), columns->get());
  }
  if (PyDict_Check(value)) return dict_to_panel(src, value);
  return raise_panel(name, " must be a DataFrame or a dict with dates/symbols/data");
}

namespace {

// Puts "panel `{name}`: " in front of a pending plain ValueError or TypeError that does not
// name the panel yet (one raised by the input's own methods or by iterating it), keeping
// the original as the cause. Other exceptions stay as they are.
void name_the_panel(const std::string& name) {
  PyObject* type = PyErr_Occurred();
  if (type != PyExc_ValueError && type != PyExc_TypeError) return;
  const std::string prefix = "panel `" + name + "`: ";
  Ref cause = take_exception();
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (!text) return;
  const std::string message = utf8_lossy(text.get());
  if (message.rfind(prefix, 0) == 0) {
    restore_exception(std::move(cause));
    return;
  }
  Ref wrapped = Ref::steal(PyObject_CallFunction(type, "s", (prefix + message).c_str()));
  if (!wrapped) return;
  PyException_SetCause(wrapped.get(), cause.release());  // steals the cause
  restore_exception(std::move(wrapped));
}

}  // namespace

PyResult<std::vector<std::pair<std::string, Panel>>> read_panels(PyObject* panels,
                                                                 Strictness strictness) {
  std::vector<std::pair<std::string, Panel>> out;
  const Py_ssize_t size = PyDict_GET_SIZE(panels);
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(panels, &pos, &k, &v)) {
    // Reading a panel may run user code (data-frame methods, strftime) that edits the dict.
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    if (!PyUnicode_Check(key.get())) return raise_cannot_cast(key.get(), "str");
    auto name = utf8(key.get());
    if (!name) return raised();
    std::string series(*name);
    auto panel = panel_from_py(series, value.get(), strictness);
    if (!panel) {
      if (strictness == Strictness::Strict) name_the_panel(series);
      return raised();
    }
    if (PyDict_GET_SIZE(panels) != size) {
      return raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    out.emplace_back(std::move(series), std::move(*panel));
  }
  return out;
}

PyResult<Ref> panel_to_py(const Panel& panel) {
  Ref data = Ref::steal(PyList_New(static_cast<Py_ssize_t>(panel.rows())));
  if (!data) return raised();
  for (std::size_t r = 0; r < panel.rows(); ++r) {
    Ref row = Ref::steal(PyList_New(static_cast<Py_ssize_t>(panel.cols())));
    if (!row) return raised();
    const double* cells = panel.data.row(r);
    for (std::size_t c = 0; c < panel.cols(); ++c) {
      PyObject* cell = PyFloat_FromDouble(cells[c]);
      if (cell == nullptr) return raised();
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), cell);
    }
    PyList_SET_ITEM(data.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  Ref dates = Ref::steal(PyList_New(static_cast<Py_ssize_t>(panel.rows())));
  if (!dates) return raised();
  for (std::size_t r = 0; r < panel.rows(); ++r) {
    PyObject* date = PyLong_FromLong(panel.dates[r]);
    if (date == nullptr) return raised();
    PyList_SET_ITEM(dates.get(), static_cast<Py_ssize_t>(r), date);
  }
  Ref symbols = Ref::steal(PyList_New(static_cast<Py_ssize_t>(panel.cols())));
  if (!symbols) return raised();
  for (std::size_t c = 0; c < panel.cols(); ++c) {
    PyObject* symbol = new_str(panel.symbols[c]);
    if (symbol == nullptr) return raised();
    PyList_SET_ITEM(symbols.get(), static_cast<Py_ssize_t>(c), symbol);
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return raised();
  if (PyDict_SetItem(dict.get(), names.data, data.get()) < 0 ||
      PyDict_SetItem(dict.get(), names.dates, dates.get()) < 0 ||
      PyDict_SetItem(dict.get(), names.symbols, symbols.get()) < 0) {
    return raised();
  }
  return dict;
}

}  // namespace korva::py
