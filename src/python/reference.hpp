// The language and report reference, from the engine's own tables, for the package's
// operators(), config_keys() and report_fields() and the generated documentation.
#pragma once

#include <Python.h>

namespace korva::py {

// _operators(): one dict per expression variant, in variant order.
PyObject* operators_table(PyObject* self, PyObject* unused);
// _config_key_docs(): one dict per configuration key, in the order keys are documented.
PyObject* config_key_table(PyObject* self, PyObject* unused);
// _report_field_docs(): one dict per report field.
PyObject* report_field_table(PyObject* self, PyObject* unused);

}  // namespace korva::py
