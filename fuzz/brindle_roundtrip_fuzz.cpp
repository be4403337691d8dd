// brindle source -> tree -> printed source -> tree, on any bytes.
//   - Source that does not parse fails with a positioned error.
//   - A tree that parses prints, and the printed text parses back to the same tree. The
//     printer puts every infix node in its own parentheses, so a tree deeper than half the
//     nesting limit can print as text the parser refuses: then the refusal must be the
//     nesting error. A `categories` list holding anything but strings (a series, or the
//     null of an overflowing literal) prints as JSON text inside the call, which need not
//     parse back to the same tree: then the tree reader must refuse the tree.
//   - Printing the reparsed tree gives the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindle/expr.hpp"
#include "brindle/parser.hpp"
#include "brindle/printer.hpp"
#include "json/value.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether some node has a "categories" list with an element that is not a string. Walks
// with an explicit stack: parsed trees may be deeper than the native stack allows.
bool has_non_text_category(const korva::json::Value& root) {
  using korva::json::Value;
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (const Value& e : v->as_array()) stack.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& [key, member] : v->as_object()) {
        if (key == "categories" && member.is_array()) {
          for (const Value& e : member.as_array()) {
            if (!e.is_string()) return true;
          }
        }
        stack.push_back(&member);
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva;
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  auto tree = brindle::parse(src);
  if (!tree) {
    check(tree.error().line >= 1 && tree.error().col >= 1 && !tree.error().message.empty());
    return 0;
  }
  const std::string text = brindle::format(*tree);
  auto again = brindle::parse(text);
  if (has_non_text_category(*tree)) {
    // Such a list prints its elements as JSON text (an overflowing literal's null as
    // `null`, which reads back as a series): the tree is checked to be one the reader
    // refuses, whatever its text parses to.
    check(!brindle::read_expr(json::write(*tree)).has_value());
    return 0;
  }
  if (!again) {
    check(again.error().message == brindle::kTooDeepMessage);
    check(brindle::tree_stats(*tree).depth > brindle::kMaxNesting / 2);
    return 0;
  }
  check(*again == *tree);
  check(brindle::format(*again) == text);
  return 0;
}
