// The JSON reader on any bytes. Beyond not crashing:
//   - a failure message always ends with the " at line L column C" position suffix;
//   - a value that reads is written back compactly, and that text reads back to an equal
//     value that is written identically (every number keeps its value and kind).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace {

bool has_position(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  return at != std::string::npos && message.find(" column ", at) != std::string::npos;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = korva::json::read(text);
  if (!value) {
    check(has_position(value.error()));
    return 0;
  }
  const std::string written = korva::json::write(*value);
  auto again = korva::json::read(written);
  check(again.has_value());
  check(*again == *value);
  check(korva::json::write(*again) == written);
  return 0;
}
