/*
 * Builds the function and infix-operator tables from the registry's rows at compile time. kArgs
 * lays every function's fields end to end as argument specs, kOps gives each function a slice of
 * that array, and kBinOps keeps only the registry rows that carry a symbol. Each lookup scans its
 * table front to back, so the first match in table order wins. The overloads taking a tag string
 * first turn it into an Op and return none for an unknown tag.
 */
#include "brindle/catalogue.hpp"

#include <array>

#include "brindle/registry.hpp"

namespace korva::brindle {

namespace {

// The call form of a field, as the parser checks it and the printer writes it.
constexpr ArgKind arg_kind(const FieldSpec& f) {
  // Presence matters only for subtree, count, number and text fields. A flag always becomes Bool,
  // a subtree list always ExprList and a text list always StrList, whatever the field's presence.
  const bool required = f.presence == Presence::Required;
  switch (f.kind) {
    case FieldKind::Subtree:
      return required ? ArgKind::Expr : ArgKind::OptExpr;
    case FieldKind::SubtreeList:
      return ArgKind::ExprList;
    case FieldKind::Count:
      return required ? ArgKind::Number : ArgKind::OptNumber;
    case FieldKind::Number:
      return required ? ArgKind::Number : ArgKind::OptNumber;
    case FieldKind::Flag:
      return ArgKind::Bool;
    case FieldKind::Text:
      return required ? ArgKind::Str : ArgKind::OptStr;
    case FieldKind::TextList:
      return ArgKind::StrList;
  }
  // Reached only when f.kind is none of the cases above. Any such kind falls back to a required
  // expression.
  return ArgKind::Expr;
}

constexpr std::size_t kFunctionCount = std::size(kFunctionOrder);

// Sized by the same walk over kFunctionOrder that fills kArgs below, so k ends exactly at
// kArgCount and no slot stays empty.
constexpr std::size_t kArgCount = [] {
  std::size_t n = 0;
  for (Op op : kFunctionOrder) n += operator_row(op).fields.size();
  return n;
}();

// Every function's arguments, one after another in catalogue order.
constexpr std::array<ArgSpec, kArgCount> kArgs = [] {
  std::array<ArgSpec, kArgCount> out{};
  std::size_t k = 0;
  for (Op op : kFunctionOrder) {
    for (const FieldSpec& f : operator_row(op).fields) out[k++] = {arg_kind(f), f.name};
  }
  return out;
}();

constexpr std::array<OpSpec, kFunctionCount> kOps = [] {
  std::array<OpSpec, kFunctionCount> out{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < kFunctionCount; ++i) {
    const OperatorRow& row = operator_row(kFunctionOrder[i]);
    const std::size_t n = row.fields.size();
    // Slices follow the same order as kArgs. For example, if the first function has 2 fields and
    // the second has 4, the second gets kArgs[2..6). The spans point into kArgs, which has static
    // storage, so they stay valid for the whole program.
    out[i] = {row.names, row.op, std::span<const ArgSpec>(kArgs).subspan(k, n), row.summary};
    k += n;
  }
  return out;
}();

constexpr std::size_t kBinOpCount = [] {
  std::size_t n = 0;
  // Counts only the registry rows with a non-empty symbol; every other row is not an infix
  // operator.
  for (const OperatorRow& row : kOperators) n += !row.symbol.empty();
  return n;
}();

// The infix operators in variant order.
constexpr std::array<BinOpSpec, kBinOpCount> kBinOps = [] {
  std::array<BinOpSpec, kBinOpCount> out{};
  std::size_t k = 0;
  for (const OperatorRow& row : kOperators) {
    if (!row.symbol.empty()) out[k++] = {row.symbol, row.op};
  }
  return out;
}();

// Pins both counts. A registry change that adds or drops a function or an infix symbol stops the
// build here until the headers' stated counts are updated as well.
static_assert(kFunctionCount == 38);
static_assert(kBinOpCount == 10);

}  // namespace

std::span<const OpSpec> ops() {
  return kOps;
}
std::span<const BinOpSpec> binops() {
  return kBinOps;
}

// Also matches aliases, not only the canonical name. Names are compared exactly, so a name
// differing only in case returns null.
const OpSpec* find_op_by_name(std::string_view name) {
  for (const OpSpec& spec : kOps) {
    for (std::string_view n : spec.names) {
      if (n == name) return &spec;
    }
  }
  return nullptr;
}

const OpSpec* find_op_by_tag(Op op) {
  for (const OpSpec& spec : kOps) {
    if (spec.op == op) return &spec;
  }
  return nullptr;
}

const OpSpec* find_op_by_tag(std::string_view tag) {
  // An unknown tag gives null rather than reaching the Op overload.
  std::optional<Op> op = op_from_tag(tag);
  return op ? find_op_by_tag(*op) : nullptr;
}

std::optional<Op> binop_tag(std::string_view symbol) {
  for (const BinOpSpec& b : kBinOps) {
    if (b.symbol == symbol) return b.op;
  }
  return std::nullopt;
}

// A tag that has no infix symbol, such as a function-only variant, gives none.
std::optional<std::string_view> binop_symbol_for_tag(Op op) {
  for (const BinOpSpec& b : kBinOps) {
    if (b.op == op) return b.symbol;
  }
  return std::nullopt;
}

std::optional<std::string_view> binop_symbol_for_tag(std::string_view tag) {
  std::optional<Op> op = op_from_tag(tag);
  return op ? binop_symbol_for_tag(*op) : std::nullopt;
}

}  // namespace korva::brindle
