/*
 * Converts text and JSON values to bool or int64 leniently, without failing. Unusable input gives
 * false or 0, and out-of-range numbers clamp to the int64 limits. Text parsing skips leading
 * whitespace, takes an optional sign and then digits, and stops at the first non-digit. JSON
 * strings are routed to the text parsers.
 */
#include "platform/foundation/value.h"

#include <cmath>
#include <limits>

namespace platform {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::size_t skipSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isLeadingSpace(text[i])) ++i;
  return i;
}

std::int64_t integerOfDouble(double d) {
  // NaN has no integer counterpart and becomes 0.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or past it clamps.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  // Truncates toward zero, so -2.7 becomes -2.
  return static_cast<std::int64_t>(d);
}

}  // namespace

bool boolValue(std::string_view text) {
  std::size_t i = skipSpace(text);
  if (i == text.size()) return false;
  const char c = text[i];
  // Only the first non-space character counts: "yes", "True" and "10" are true; " 007", "no" and
  // "" are false.
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool boolValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return boolValue(std::string_view(value.get_ref<const std::string&>()));
    default: return false;
  }
}

std::int64_t integerValue(std::string_view text) {
  std::size_t i = skipSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range reaches the minimum.
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) return negative ? kMin : kMax;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // -kMin is not representable, so a positive value that reached kMin clamps to kMax.
  return value == kMin ? kMax : -value;
}

std::int64_t integerValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const std::uint64_t u = value.get<std::uint64_t>();
      // Unsigned values above kMax clamp to it.
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: return integerOfDouble(value.get<double>());
    case nlohmann::json::value_t::string: return integerValue(std::string_view(value.get_ref<const std::string&>()));
    default: return 0;
  }
}

}  // namespace platform
