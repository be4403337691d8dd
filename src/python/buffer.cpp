/*
 * Defines the _Buffer type, which exports a block of doubles or 64-bit integers through the buffer
 * protocol. new_buffer allocates the object, moves the shared owner into it and computes C-order
 * strides. buffer_get hands out views that point straight into the block and hold a reference to
 * the _Buffer. buffer_dealloc drops the owner, which may free the block; the export functions
 * supply a matrix's storage or a moved vector as that owner.
 */
#include "python/buffer.hpp"

#include <new>
#include <utility>

namespace korva::py {

namespace {

struct BufferObject {
  // tp_alloc returns raw memory, so owner is built with placement new in new_buffer and destroyed
  // by hand in buffer_dealloc.
  PyObject_HEAD std::shared_ptr<const void> owner;
  void* data;
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  int ndim;
  Py_ssize_t itemsize;
  const char* format;
  bool readonly;
};

// A valid address for blocks without cells, which some consumers insist on.
double g_empty = 0.0;

void buffer_dealloc(PyObject* self) {
  auto* b = reinterpret_cast<BufferObject*>(self);
  b->owner.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

int buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* b = reinterpret_cast<BufferObject*>(self);
  // A request for a writable view of a read-only buffer is refused, and view->obj is set to null
  // as the protocol requires on failure.
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && b->readonly) {
    view->obj = nullptr;
    PyErr_SetString(PyExc_BufferError, "the buffer is read-only");
    return -1;
  }
  // The block's size in bytes: a 3x4 float64 buffer gives 8 * 3 * 4 = 96.
  Py_ssize_t len = b->itemsize;
  for (int d = 0; d < b->ndim; ++d) len *= b->shape[d];
  view->buf = b->data;
  view->obj = self;
  // Each view holds its own reference, which PyBuffer_Release drops. No release hook is needed,
  // because nothing is allocated per view.
  Py_INCREF(self);
  view->len = len;
  view->readonly = b->readonly ? 1 : 0;
  view->itemsize = b->itemsize;
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(b->format) : nullptr;
  view->ndim = b->ndim;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? b->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? b->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyBufferProcs g_buffer_procs = {buffer_get, nullptr};

PyTypeObject g_buffer_type = [] {
  PyTypeObject t = blank_type();
  t.tp_name = "korva._korva._Buffer";
  t.tp_basicsize = sizeof(BufferObject);
  t.tp_dealloc = buffer_dealloc;
  t.tp_as_buffer = &g_buffer_procs;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "Engine memory exported through the buffer protocol.";
  return t;
}();

PyResult<Ref> new_buffer(std::shared_ptr<const void> owner, const void* data, const char* format,
                         Py_ssize_t itemsize, int ndim, const Py_ssize_t* shape, bool writable) {
  Ref obj = Ref::steal(g_buffer_type.tp_alloc(&g_buffer_type, 0));
  if (!obj) return raised();
  auto* b = reinterpret_cast<BufferObject*>(obj.get());
  new (&b->owner) std::shared_ptr<const void>(std::move(owner));
  b->data = data != nullptr ? const_cast<void*>(data) : static_cast<void*>(&g_empty);
  b->ndim = ndim;
  b->itemsize = itemsize;
  b->format = format;
  b->readonly = !writable;
  Py_ssize_t stride = itemsize;
  // Strides are computed in C order from the last dimension back: shape {3, 4} with 8-byte items
  // gives strides {32, 8}. shape and strides hold at most two dimensions.
  for (int d = ndim - 1; d >= 0; --d) {
    b->shape[d] = shape[d];
    b->strides[d] = stride;
    stride *= shape[d];
  }
  return obj;
}

template <typename T>
PyResult<Ref> export_vector(std::vector<T> values, const char* format) {
  auto owner = std::make_shared<std::vector<T>>(std::move(values));
  const Py_ssize_t shape[1] = {static_cast<Py_ssize_t>(owner->size())};
  // The pointer is taken from the vector now held by owner; an empty vector may report null data,
  // which new_buffer replaces with g_empty.
  const void* data = owner->data();
  return new_buffer(std::move(owner), data, format, sizeof(T), 1, shape, true);
}

}  // namespace

bool init_buffer_type(PyObject* module) {
  if (PyType_Ready(&g_buffer_type) < 0) return false;
  // PyModule_AddObject takes the reference only on success, so one is added before the call and
  // dropped again if the call fails.
  Py_INCREF(&g_buffer_type);
  if (PyModule_AddObject(module, "_Buffer", reinterpret_cast<PyObject*>(&g_buffer_type)) < 0) {
    Py_DECREF(&g_buffer_type);
    return false;
  }
  return true;
}

PyResult<Ref> export_cells(Matrix m, bool writable) {
  if (writable) (void)m.data();  // write access: the cells become this matrix's own
  const Py_ssize_t shape[2] = {static_cast<Py_ssize_t>(m.rows()),
                               static_cast<Py_ssize_t>(m.cols())};
  // The matrix's storage becomes the buffer's owner, so the cells outlive the local copy m.
  return new_buffer(m.storage(), std::as_const(m).data(), "d", sizeof(double), 2, shape, writable);
}

PyResult<Ref> export_values(std::vector<double> values) {
  return export_vector(std::move(values), "d");
}

PyResult<Ref> export_values(std::vector<std::int64_t> values) {
  return export_vector(std::move(values), "q");
}

}  // namespace korva::py
