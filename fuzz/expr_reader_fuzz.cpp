// The expression-tree reader (objects, arrays, tags by name or index) on any bytes.
//   - Text the JSON reader refuses is refused too (the tree reader reads as it parses, so
//     it may stop earlier, at a node it cannot use, with that node's message).
//   - Valid JSON that is not a tree fails with a positioned message only about its
//     outermost node, or with a message naming the field or value at fault.
//   - A tree that reads is written as JSON that reads back to the same tree, and the
//     printer renders it without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "brindle/expr.hpp"
#include "brindle/printer.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The tree as an object-form JSON value, every field written (defaults included).
korva::json::Value to_json(const korva::brindle::Expr& e) {
  using namespace korva;
  const brindle::VariantSpec& spec = brindle::variant(e.op());
  json::Object node;
  node.insert("op", json::Value(std::string(spec.tag)));
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const std::string name(spec.fields[i].name);
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, brindle::ExprPtr>) {
            node.insert(name, to_json(*f));
          } else if constexpr (std::is_same_v<F, std::vector<brindle::Expr>>) {
            json::Array list;
            for (const brindle::Expr& sub : f) list.push_back(to_json(sub));
            node.insert(name, json::Value(std::move(list)));
          } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
            json::Array list(f.begin(), f.end());
            node.insert(name, json::Value(std::move(list)));
          } else if constexpr (!std::is_same_v<F, std::monostate>) {
            node.insert(name, json::Value(f));
          }
        },
        e.fields()[i]);
  }
  return json::Value(std::move(node));
}

bool has_position(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  return at != std::string::npos && message.find(" column ", at) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::read(text);
  auto expr = brindle::read_expr(text);
  if (!value) {
    check(!expr && !expr.error().empty());
    return 0;
  }
  if (!expr) {
    const std::string& m = expr.error();
    check(!m.empty());
    if (has_position(m)) {
      check(m.starts_with("missing field `op`") || m.starts_with("duplicate field `op`") ||
            m.starts_with("unknown variant") || m.starts_with("invalid value") ||
            m.starts_with("invalid type") || m.starts_with("invalid length"));
    }
    return 0;
  }
  const json::Value tree = to_json(*expr);
  const std::string written = json::write(tree);
  auto again = brindle::read_expr(written);
  check(again.has_value());
  check(json::write(to_json(*again)) == written);
  // The printer renders any tree (a series named "" prints as nothing at all).
  (void)brindle::format(tree);
  return 0;
}
