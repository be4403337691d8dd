// Decimal text to the nearest double, the same with every standard library.
//
// Standard libraries that lack the floating-point std::from_chars get the C library's
// strtod, evaluated in the "C" locale so that a process locale with a decimal comma
// cannot change what a number means. Both are correctly rounded.
#pragma once

#include <string_view>
#include <system_error>

namespace korva::json {

// Reads all of `text` (an optional '-', digits, an optional fraction and exponent, as the
// callers' scanners have already checked) into `out`. Returns std::errc() on success,
// std::errc::result_out_of_range when the value overflows to infinity or underflows to zero (`out`
// is left unchanged), and std::errc::invalid_argument when the text is not such a number.
std::errc read_decimal(std::string_view text, double& out);

namespace detail {
// The strtod route, compiled everywhere so that it can be checked against the other.
std::errc read_decimal_strtod(std::string_view text, double& out);
}  // namespace detail

}  // namespace korva::json
