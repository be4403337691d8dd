/*
 * Parses decimal text to a double with std::from_chars where the library has it, and otherwise
 * with strtod_l in a C numeric locale after checking the text's shape, so both routes accept the
 * same grammar.
 */
#include "json/decimal.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#if defined(__APPLE__) || defined(__FreeBSD__)
#include <xlocale.h>
#endif

namespace korva::json {

namespace detail {

namespace {

bool is_decimal_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  const bool whole = digits();
  bool fraction = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  // A lone "-" or "." has no digits and is refused, while "5." and ".5" are accepted.
  if (!whole && !fraction) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

locale_t c_numeric_locale() {
  // Created once and never freed: it lives as long as the process.
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

std::errc read_decimal_strtod(std::string_view text, double& out) {
  if (!is_decimal_text(text)) return std::errc::invalid_argument;
  const std::string copy(text);  // strtod needs a terminated string
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(copy.c_str(), &end, c_numeric_locale());
  if (end != copy.c_str() + copy.size()) return std::errc::invalid_argument;
  // ERANGE counts as out of range only when the value came back as zero or infinity; a nonzero
  // finite value reported with ERANGE is kept.
  if (errno == ERANGE && (value == 0.0 || std::isinf(value))) {
    return std::errc::result_out_of_range;
  }
  out = value;
  return std::errc();
}

}  // namespace detail

std::errc read_decimal(std::string_view text, double& out) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  double value = 0.0;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, value, std::chars_format::general);
  if (ec != std::errc()) return ec;
  // from_chars stops at the first character it cannot use, so leftover text is an error rather
  // than ignored.
  if (ptr != last) return std::errc::invalid_argument;
  out = value;
  return std::errc();
#else
  return detail::read_decimal_strtod(text, out);
#endif
}

}  // namespace korva::json
