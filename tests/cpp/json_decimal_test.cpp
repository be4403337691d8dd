#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <system_error>

#include "json/decimal.hpp"

namespace korva::json {
namespace {

// Both routes give the same bits and the same verdict for the same text, so a build on a
// standard library without floating-point from_chars reads numbers as this one does.
void expect_routes_agree(const std::string& text) {
  double a = 12345.0;
  double b = 12345.0;
  const std::errc ea = read_decimal(text, a);
  const std::errc eb = detail::read_decimal_strtod(text, b);
  EXPECT_EQ(static_cast<int>(ea), static_cast<int>(eb)) << text;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)) << text;
}

TEST(JsonDecimal, KnownValuesAndLimits) {
  struct Case {
    const char* text;
    std::errc ec;
    double value;  // unchanged (12345) when out of range
  } cases[] = {
      {"0", std::errc(), 0.0},
      {"-0.0", std::errc(), -0.0},
      {"1.5e3", std::errc(), 1500.0},
      {"0.1", std::errc(), 0.1},
      {"2.2250738585072014e-308", std::errc(), 2.2250738585072014e-308},
      {"4.9406564584124654e-324", std::errc(), 4.9406564584124654e-324},  // least subnormal
      {"1.7976931348623157e308", std::errc(), 1.7976931348623157e308},
      // Halfway between 1 and the next double: rounds to even.
      {"1.00000000000000011102230246251565404236316680908203125", std::errc(), 1.0},
      {"9007199254740993", std::errc(), 9007199254740992.0},
      {"1e309", std::errc::result_out_of_range, 12345.0},
      {"-1e400", std::errc::result_out_of_range, 12345.0},
      {"1e-400", std::errc::result_out_of_range, 12345.0},
  };
  for (const Case& c : cases) {
    double v = 12345.0;
    EXPECT_EQ(static_cast<int>(read_decimal(c.text, v)), static_cast<int>(c.ec)) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    expect_routes_agree(c.text);
  }
}

TEST(JsonDecimal, RoutesAgreeOnRandomShortestAndLongForms) {
  std::mt19937_64 rng(7);
  char buf[64];
  for (int k = 0; k < 20000; ++k) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::snprintf(buf, sizeof buf, "%.17g", d);
    expect_routes_agree(buf);
    std::snprintf(buf, sizeof buf, "%.25e", d);
    expect_routes_agree(buf);
  }
}

TEST(JsonDecimal, TheStrtodRouteRejectsWhatIsNotADecimal) {
  for (const char* text : {"", "-", ".", "1e", "1e+", "0x10", "inf", "nan", " 1", "1 ", "+1"}) {
    double v = 0.0;
    EXPECT_EQ(detail::read_decimal_strtod(text, v), std::errc::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace korva::json
