/*
 * Implements the scanning steps of a JSON parser over text walked by the cursor index_:
 * whitespace, literal idents, numbers, strings with escapes, the colon, nesting depth and trailing
 * text. Each step returns false after writing a message with a line and column into error_, so
 * callers only pass false on. A string is a view into the text when it holds no escape and into
 * scratch_ otherwise, so it stays valid only until the next string is parsed.
 */
#include "json/parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "json/decimal.hpp"
#include "json/utf8.hpp"

namespace korva::json::detail {

namespace {

constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Bytes that end the plain run of a string: the closing quote, a backslash, or a control
// character (which is an error inside a string).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    // The second-byte bounds exclude overlong forms, surrogates and code points above U+10FFFF;
    // later bytes only need the 10xxxxxx shape.
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence: they are stray continuation
      // bytes or leads of overlong forms.
      return false;
    }
    // A sequence cut off by the end of the text is invalid, e.g. a lone 0xE2 as the last byte.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

int Parser::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return kEof;
}

bool Parser::fail_at(std::string_view message, std::size_t index) {
  // fail_peek may point one past the end, and the clamp keeps substr in range.
  index = std::min(index, text_.size());
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  error_.assign(message);
  error_ += " at line ";
  error_ += std::to_string(line);
  error_ += " column ";
  error_ += std::to_string(index - line_start);
  return false;
}

bool Parser::fail_here(std::string_view message) {
  return fail_at(message, index_);
}

// Adding one makes the column of the character not yet consumed count from one, matching fail_here
// after a character has been consumed.
bool Parser::fail_peek(std::string_view message) {
  return fail_at(message, index_ + 1);
}

// Matches each character of `rest` in turn, consuming as it goes, so a mismatch is reported just
// past the offending character.
bool Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == text_.size()) return fail_here("EOF while parsing a value");
    if (text_[index_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool Parser::parse_number(Number& out) {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) eat();

  // Integer part: one '0', or a non-zero digit followed by digits.
  if (index_ == text_.size()) return fail_here("EOF while parsing a value");
  const int first = static_cast<unsigned char>(text_[index_++]);
  const std::size_t int_begin = index_ - 1;
  std::uint64_t significand = 0;
  bool overflow = false;  // the integer part does not fit 64 bits
  if (first == '0') {
    // Leading zeros are refused: "01" fails at the '1'.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Once the next digit would pass 2^64 - 1, accumulation stops but digits are still consumed,
      // and the flag sends the number down the double route below.
      if (!overflow && significand > (kMax - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return fail_here("invalid number");
  }
  const std::size_t int_end = index_;

  // Fraction: at least one digit after the point.
  std::size_t frac_begin = index_, frac_end = index_;
  bool fraction = false;
  if (peek() == '.') {
    eat();
    frac_begin = index_;
    while (is_digit(peek())) eat();
    frac_end = index_;
    // "1." fails, and at the end of the text it is reported as EOF.
    if (frac_begin == frac_end) {
      return peek() == kEof ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
    }
    fraction = true;
  }

  // Exponent: an optional sign and at least one digit. An exponent that does not fit 32 bits
  // saturates: a non-zero number with such a positive exponent is out of range at once, any
  // other reads as zero.
  std::int64_t exponent = 0;
  bool has_exponent = false;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    has_exponent = true;
    bool exp_negative = false;
    if (peek() == '+' || peek() == '-') {
      exp_negative = peek() == '-';
      eat();
    }
    if (index_ == text_.size()) return fail_here("EOF while parsing a value");
    const int c = static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(c)) return fail_here("invalid number");
    constexpr std::int64_t kExpMax = std::numeric_limits<std::int32_t>::max();
    exponent = c - '0';
    while (is_digit(peek())) {
      eat();
      exponent = exponent * 10 + (text_[index_ - 1] - '0');
      // Past 2^31 - 1 the remaining digits are consumed unread. An all-zero significand (the range
      // covers integer, point and fraction) or a negative exponent gives a signed zero:
      // "1e-9999999999" is 0.0 and "-0e9999999999" is -0.0.
      if (exponent > kExpMax) {
        const bool zero = std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(int_begin),
                                      text_.begin() + static_cast<std::ptrdiff_t>(frac_end),
                                      [](char ch) { return ch == '0' || ch == '.'; });
        if (!zero && !exp_negative) return fail_here("number out of range");
        while (is_digit(peek())) eat();
        out.kind = Number::Kind::Double;
        out.d = negative ? -0.0 : 0.0;
        return true;
      }
    }
    if (exp_negative) exponent = -exponent;
  }

  // Plain integers stay exact: "42" is UInt, "-42" is Int, and "-9223372036854775808" still fits
  // Int because a magnitude of 2^63 is allowed.
  if (!fraction && !has_exponent && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::UInt;
      out.u = significand;
    } else if (significand == 0) {
      out.kind = Number::Kind::Double;  // -0 has no integer form
      out.d = -0.0;
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Int;
      // The unsigned negation 0 - significand converts to the intended negative value, including
      // the lowest int64 for 2^63.
      out.i = static_cast<std::int64_t>(0 - significand);
    } else {
      out.kind = Number::Kind::Double;
      out.d = -static_cast<double>(significand);
    }
    return true;
  }

  // Everything else is a double, correctly rounded from the full text.
  out.kind = Number::Kind::Double;
  double value = 0.0;
  // The text from the sign through the exponent, already checked by the scan above, is reread
  // whole so that rounding happens once.
  const std::errc ec = read_decimal(std::string_view(text_).substr(start, index_ - start), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide which from the decimal magnitude of the
    // first significant digit.
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t k = int_begin; k < int_end && !found; ++k) {
      if (text_[k] != '0') {
        magnitude = static_cast<std::int64_t>(int_end - k);
        found = true;
      }
    }
    for (std::size_t k = frac_begin; k < frac_end && !found; ++k) {
      if (text_[k] != '0') {
        magnitude = -static_cast<std::int64_t>(k - frac_begin);
        found = true;
      }
    }
    // Magnitude counts the integer digits from the first non-zero one, or minus the fraction zeros
    // before it: "12e308" gives 2 + 308 > 0 and fails, while "0.001e-400" gives -2 - 400 and reads
    // as a signed zero.
    if (found && magnitude + exponent > 0) return fail_here("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return fail_here("invalid number");  // not reachable for text that passed the scan
  }
  out.d = value;
  return true;
}

bool Parser::decode_hex4(std::uint32_t& out) {
  // A truncated escape moves the cursor to the end, so the error points at the end of the text.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  bool ok = true;
  // All four characters are read before deciding, so an invalid escape is reported after them; the
  // mask keeps a -1 out of the bits of n, which is then discarded.
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (v < 0) ok = false;
    n = (n << 4) | static_cast<std::uint32_t>(v & 0xF);
  }
  index_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = n;
  return true;
}

bool Parser::parse_unicode_escape() {
  std::uint32_t n = 0;
  if (!decode_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(n, scratch_);
    return true;
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ == text_.size()) return fail_here("EOF while parsing a string");
    if (text_[index_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint32_t n2 = 0;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  append_utf8(0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00), scratch_);
  return true;
}

bool Parser::parse_escape() {
  if (index_ == text_.size()) return fail_here("EOF while parsing a string");
  switch (text_[index_++]) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape();
    default:
      return fail_here("invalid escape");
  }
}

bool Parser::parse_string(std::string_view& out) {
  scratch_.clear();
  bool copied = false;
  bool non_ascii = false;
  std::size_t run_start = index_;
  const std::size_t n = text_.size();
  for (;;) {
    // Plain bytes are skipped in bulk through the table, and only their high bit is noted, so
    // UTF-8 is validated once at the closing quote and only for strings with non-ASCII bytes.
    while (index_ < n && !kStringStop[static_cast<unsigned char>(text_[index_])]) {
      non_ascii |= (static_cast<unsigned char>(text_[index_]) & 0x80) != 0;
      ++index_;
    }
    if (index_ == n) return fail_here("EOF while parsing a string");
    const char c = text_[index_];
    if (c == '"') {
      const std::string_view run = text_.substr(run_start, index_ - run_start);
      // Without any escape the result is a view of the input and nothing is copied; after one, the
      // pieces are assembled in scratch_.
      if (copied) {
        scratch_.append(run);
        out = scratch_;
      } else {
        out = run;
      }
      ++index_;
      if (non_ascii && !valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      scratch_.append(text_.substr(run_start, index_ - run_start));
      copied = true;
      ++index_;
      if (!parse_escape()) return false;
      run_start = index_;
      continue;
    }
    // Only a control character can be left here; the cursor steps past it so the reported column
    // names it.
    ++index_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Parser::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  if (c == kEof) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Parser::enter() {
  // Counts down and fails on the call that reaches zero, so with N remaining only N - 1 more
  // entries succeed.
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool Parser::end() {
  if (skip_whitespace() != kEof) return fail_peek("trailing characters");
  return true;
}

}  // namespace korva::json::detail
