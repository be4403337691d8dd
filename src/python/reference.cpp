/*
 * Turns the engine's static tables (brindle operator rows with their docs, configuration key docs
 * and report field docs) into tuples of Python dicts. Each entry point passes a per-row builder to
 * table(), which fills a tuple in table order inside guarded. A failure leaves the exception set,
 * and the partly filled tuple is freed through its Ref. operator_dict reads kOperators and
 * kOperatorDocs at the same index, so those two arrays are paired purely by position. Enumerators
 * become fixed lower-case names through the switch functions.
 */
#include "python/reference.hpp"

#include <cstddef>
#include <string_view>

#include "brindle/registry.hpp"
#include "core/config_keys.hpp"
#include "core/report_fields.hpp"
#include "python/binding.hpp"

namespace korva::py {

namespace {

using brindle::Category;
using brindle::FieldKind;
using brindle::Presence;

std::string_view category_name(Category c) {
  switch (c) {
    case Category::Series:
      return "series";
    case Category::Arithmetic:
      return "arithmetic";
    case Category::Comparison:
      return "comparison";
    case Category::Logic:
      return "logic";
    case Category::TimeSeries:
      return "time series";
    case Category::Technical:
      return "technical";
    case Category::Signal:
      return "signal";
    case Category::CrossSection:
      return "cross-section";
    case Category::Industry:
      return "industry";
    case Category::Portfolio:
      return "portfolio";
  }
  // Reached only for a Category value with no case above; the dict then gets an empty string.
  return "";
}

std::string_view kind_name(FieldKind k) {
  switch (k) {
    case FieldKind::Subtree:
      return "expr";
    case FieldKind::SubtreeList:
      return "expr list";
    case FieldKind::Count:
      return "count";
    case FieldKind::Number:
      return "number";
    case FieldKind::Flag:
      return "bool";
    case FieldKind::Text:
      return "str";
    case FieldKind::TextList:
      return "str list";
  }
  // As with categories, an unlisted FieldKind is given an empty name.
  return "";
}

std::string_view presence_name(Presence p) {
  switch (p) {
    case Presence::Required:
      return "required";
    case Presence::Defaulted:
      return "defaulted";
    case Presence::Optional:
      return "optional";
  }
  // As with categories, an unlisted Presence value is given an empty name.
  return "";
}

// dict[key] = value, taking ownership of value; false with an exception set.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // value may be nullptr from a failed constructor such as new_str, in which case its exception is
  // already set and the dict is left untouched. PyDict_SetItemString does not steal, so the Ref
  // drops this reference after the insertion.
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool put_str(PyObject* dict, const char* key, std::string_view text) {
  return put(dict, key, new_str(text));
}

PyResult<Ref> field_tuple(const brindle::FieldSpec& f) {
  // The fourth tuple element is None unless the field is Defaulted. In that case it is a bool for
  // Flag fields and an int from default_count otherwise. For example, a defaulted count of 5 gives
  // (name, "count", "defaulted", 5).
  PyObject* fallback = Py_None;
  Ref value;
  if (f.presence == Presence::Defaulted) {
    value = Ref::steal(f.kind == FieldKind::Flag ? PyBool_FromLong(f.default_flag)
                                                 : PyLong_FromUnsignedLongLong(f.default_count));
    if (!value) return raised();
    fallback = value.get();
  }
  Ref name = Ref::steal(new_str(f.name));
  Ref kind = Ref::steal(new_str(kind_name(f.kind)));
  Ref presence = Ref::steal(new_str(presence_name(f.presence)));
  if (!name || !kind || !presence) return raised();
  // PyTuple_Pack takes its own references, so these Refs still release theirs on return.
  Ref out = Ref::steal(PyTuple_Pack(4, name.get(), kind.get(), presence.get(), fallback));
  if (!out) return raised();
  return out;
}

PyResult<Ref> operator_dict(std::size_t i) {
  const brindle::OperatorRow& row = brindle::kOperators[i];
  const brindle::OperatorDoc& doc = brindle::kOperatorDocs[i];
  Ref d = Ref::steal(PyDict_New());
  if (!d) return raised();
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(row.names.size())));
  if (!names) return raised();
  for (std::size_t k = 0; k < row.names.size(); ++k) {
    PyObject* name = new_str(row.names[k]);
    if (name == nullptr) return raised();
    // SET_ITEM steals the new str. On an early return, the tuple's unfilled slots are still NULL,
    // and tuple deallocation skips them.
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(k), name);
  }
  Ref fields = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(row.fields.size())));
  if (!fields) return raised();
  for (std::size_t k = 0; k < row.fields.size(); ++k) {
    auto field = field_tuple(row.fields[k]);
    if (!field) return raised();
    // release hands the field tuple's reference to the fields tuple, which then owns it.
    PyTuple_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(k), field->release());
  }
  // Position in the function catalogue, or None for a variant without a call form.
  Ref position = Ref::borrow(Py_None);
  // The loop has no break, so if the operator appeared more than once the last matching index
  // would be stored.
  for (std::size_t k = 0; k < std::size(brindle::kFunctionOrder); ++k) {
    if (brindle::kFunctionOrder[k] == row.op) {
      position = Ref::steal(PyLong_FromSize_t(k));
      if (!position) return raised();
    }
  }
  // The || chain stops at the first failing put. Because of that, names.release(),
  // fields.release() and position.release() run only when reached, and anything not yet handed to
  // put is still freed by its Ref.
  if (!put_str(d.get(), "tag", row.tag) || !put(d.get(), "names", names.release()) ||
      !put_str(d.get(), "symbol", row.symbol) || !put_str(d.get(), "summary", row.summary) ||
      !put(d.get(), "fields", fields.release()) ||
      !put(d.get(), "function_order", position.release()) ||
      !put_str(d.get(), "category", category_name(doc.category)) ||
      !put_str(d.get(), "description", doc.description) ||
      !put_str(d.get(), "warmup", doc.warmup) || !put_str(d.get(), "nan_rule", doc.nan_rule) ||
      !put_str(d.get(), "example", doc.example)) {
    return raised();
  }
  return d;
}

// A tuple of n dicts made by make(i).
template <typename Make>
PyObject* table(std::size_t n, Make make) {
  // The result tuple has n slots, filled in index order; the first make(i) that fails abandons the
  // whole tuple.
  return guarded([&]() -> PyResult<Ref> {
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!out) return raised();
    for (std::size_t i = 0; i < n; ++i) {
      auto item = make(i);
      if (!item) return raised();
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item->release());
    }
    return out;
  });
}

}  // namespace

PyObject* operators_table(PyObject*, PyObject*) {
  // The tuple's length comes from kOperators, while operator_dict reads kOperatorDocs at the same
  // index.
  return table(brindle::kOperators.size(), operator_dict);
}

PyObject* config_key_table(PyObject*, PyObject*) {
  // Every value here is text, so one failed put_str abandons the row and the whole table.
  return table(std::size(kConfigKeys), [](std::size_t i) -> PyResult<Ref> {
    const ConfigKeyDoc& k = kConfigKeys[i];
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_str(d.get(), "name", k.name) || !put_str(d.get(), "type", k.type) ||
        !put_str(d.get(), "default", k.default_) || !put_str(d.get(), "unit", k.unit) ||
        !put_str(d.get(), "meaning", k.meaning)) {
      return raised();
    }
    return d;
  });
}

PyObject* report_field_table(PyObject*, PyObject*) {
  return table(std::size(kReportFields), [](std::size_t i) -> PyResult<Ref> {
    const ReportFieldDoc& f = kReportFields[i];
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_str(d.get(), "name", f.name) || !put_str(d.get(), "group", f.group) ||
        !put_str(d.get(), "type", f.type) || !put_str(d.get(), "unit", f.unit) ||
        !put_str(d.get(), "meaning", f.meaning)) {
      return raised();
    }
    return d;
  });
}

}  // namespace korva::py
