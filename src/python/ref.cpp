/*
 * Shared helpers for the binding: building str objects from UTF-8, setting exceptions with
 * messages, reading type names and str text, attribute lookup that tolerates absence, moving the
 * pending exception out and back, and adding static types to a module. The fallible helpers follow
 * one convention: on failure a Python exception is left set and raised() is returned, so callers
 * only need to propagate. take_exception and restore_exception work as a pair, the Ref from the
 * first going back into the second, with one code path for Python 3.12 and later and another for
 * older interpreters.
 */
#include "python/ref.hpp"

#include "json/utf8.hpp"

namespace korva::py {

namespace {

// Reads a str attribute of the object's type; falls back to the last dotted component of
// the C-level type name when the attribute is missing or not a str.
std::string type_attr(PyObject* obj, const char* attr) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref value = Ref::steal(PyObject_GetAttrString(type, attr));
  if (value && PyUnicode_Check(value.get())) return utf8_lossy(value.get());
  // Clears whatever the failed lookup set; when the attribute existed but was not a str nothing is
  // pending and the clear does nothing.
  PyErr_Clear();
  std::string_view name = Py_TYPE(obj)->tp_name;
  // For example, a tp_name of "korva._korva._Sweep" yields "_Sweep"; a name without a dot is kept
  // whole.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

}  // namespace

PyObject* new_str(std::string_view text) {
  // The "replace" handler turns invalid UTF-8 bytes into U+FFFD instead of failing, so nullptr
  // comes only from failures such as memory exhaustion.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::unexpected<Raised> raise(PyObject* type, std::string_view text) {
  Ref message = Ref::steal(new_str(text));
  // When the message itself cannot be built, new_str has already set its own exception, so
  // returning raised() still holds.
  if (message) PyErr_SetObject(type, message.get());
  return raised();
}

std::string type_name(PyObject* obj) {
  return type_attr(obj, "__name__");
}

std::string type_qualname(PyObject* obj) {
  return type_attr(obj, "__qualname__");
}

std::unexpected<Raised> raise_cannot_cast(PyObject* obj, std::string_view expected) {
  // For example, a float given where an int is expected gives "'float' object cannot be cast as
  // 'int'".
  std::string message = "'" + type_qualname(obj) + "' object cannot be cast as '";
  message += expected;
  message += "'";
  return raise(PyExc_TypeError, message);
}

PyResult<std::string_view> utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return raised();
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string utf8_lossy(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  // Only lone surrogates make the strict encoding fail; encode by code point instead.
  PyErr_Clear();
  std::string out;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  // The length in code points is only a lower bound; multi-byte code points grow the string past
  // it.
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 cp = PyUnicode_READ(kind, data, i);
    // Surrogates are replaced before encoding, so append_utf8 never receives a value in D800 to
    // DFFF.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    korva::json::append_utf8(static_cast<char32_t>(cp), out);
  }
  return out;
}

PyResult<Ref> optional_attr(PyObject* obj, PyObject* name) {
  Ref value = Ref::steal(PyObject_GetAttr(obj, name));
  if (value) return value;
  // Errors other than AttributeError, such as one raised inside a property getter, stay set and
  // propagate.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
  PyErr_Clear();
  return Ref();
}

}  // namespace korva::py

namespace korva::py {

Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  // The older API can hand back an unnormalised type and value pair; normalising makes value an
  // instance, so the traceback can be attached to it and the type can be dropped.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type);
  Ref exception = Ref::steal(value);
  Ref owned_traceback = Ref::steal(traceback);
  if (exception && owned_traceback) {
    PyException_SetTraceback(exception.get(), owned_traceback.get());
  }
  return exception;
#endif
}

void restore_exception(Ref exception) {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  // PyErr_Restore steals all three references, so the type gets an extra reference;
  // PyException_GetTraceback already returns a new one.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  Py_INCREF(type);
  PyObject* traceback = PyException_GetTraceback(exception.get());
  PyErr_Restore(type, exception.release(), traceback);
#endif
}

bool fatal_pending() {
  PyObject* type = PyErr_Occurred();
  // KeyboardInterrupt derives only from BaseException, so it is fatal; ValueError is not;
  // MemoryError is an Exception, which is why it is tested explicitly.
  return type != nullptr && (!PyErr_GivenExceptionMatches(type, PyExc_Exception) ||
                             PyErr_GivenExceptionMatches(type, PyExc_MemoryError));
}

bool add_type(PyObject* module, PyTypeObject* type, const char* name) {
  if (PyType_Ready(type) < 0) return false;
  // PyModule_AddObject steals the reference only on success, so the extra reference is dropped
  // again on failure.
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace korva::py
