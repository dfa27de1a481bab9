/*
 * Builds the coder errors the hub client reports and provides the JSON helpers that raise them.
 * Each error is a platform::Error in the Cocoa error domain whose info holds a localized
 * description and a debug description. The decoding helpers signal failure by throwing
 * DecodingFailure, while parseJSONDocument, writeJSON and AnyEncodable::encode return a Result.
 * writeJSON first walks the tree with checkEncodable, so values that JSON text cannot hold fail
 * with an invalid-value error instead of being written.
 */
#include "hubclient/json_coding.h"

namespace hubclient {

namespace {

constexpr std::string_view kReadCorruptDescription = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr std::string_view kMissingDescription = "The data couldn\u2019t be read because it is missing.";
constexpr std::string_view kInvalidValueDescription = "The data couldn\u2019t be written because it isn\u2019t in the correct format.";

// code picks the error kind; description is the fixed user-facing text and detail the specific
// debug text, and they are stored under two separate keys.
platform::Error coderError(long code, std::string_view description, std::string_view detail) {
  nlohmann::json info = nlohmann::json::object();
  info[std::string(platform::kLocalizedDescriptionKey)] = std::string(description);
  info[std::string(kDebugDescriptionKey)] = std::string(detail);
  return platform::Error(std::string(platform::kCocoaErrorDomain), code, std::move(info));
}

// Names the kind of value found, for mismatch messages; every kind not listed, all number kinds
// included, reads "a number".
std::string_view jsonTypeDescription(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a bool";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "a dictionary";
    default:
      return "a number";
  }
}

// A non-number is a type mismatch, or a missing value when null. A number reaching here is
// fractional or out of range, so 1.5 gives "Parsed JSON number <1.5> does not fit in Int."
[[noreturn]] void throwNotAnInteger(const nlohmann::json& json) {
  if (!json.is_number()) detail::throwMismatch("Int", json);
  throw DecodingFailure(
      dataCorruptedError("Parsed JSON number <" + json.dump() + "> does not fit in Int."));
}

// Carries an encoding error out of the tree walk below.
struct EncodeFailure {
  platform::Error error;
};

// Checks that a JSON tree holds only values JSON text can carry.
void checkEncodable(const nlohmann::json& value) {
  // Recurses into array elements and object values, so a NaN or an infinity anywhere throws;
  // [1,[NaN]] fails on the inner element.
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) {
        throw EncodeFailure{
            invalidValueError("Unable to encode " + std::to_string(value.get<double>()) + " directly in JSON.")};
      }
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& element : value) checkEncodable(element);
      break;
    default:
      break;
  }
}

}  // namespace

platform::Error jsonReadError(std::string_view detail) {
  return coderError(kJSONReadCorruptError, kReadCorruptDescription, detail);
}

platform::Error keyNotFoundError(std::string_view key) {
  return coderError(kCoderValueNotFoundError, kMissingDescription,
                    "No value associated with key \"" + std::string(key) + "\".");
}

platform::Error valueNotFoundError(std::string_view expectedType, std::string_view detail) {
  return coderError(kCoderValueNotFoundError, kMissingDescription,
                    "Expected " + std::string(expectedType) + " value but " + std::string(detail) + ".");
}

platform::Error typeMismatchError(std::string_view expectedType, const nlohmann::json& found) {
  return coderError(kCoderReadCorruptError, kReadCorruptDescription,
                    "Expected to decode " + std::string(expectedType) + " but found " +
                        std::string(jsonTypeDescription(found)) + " instead.");
}

platform::Error dataCorruptedError(std::string_view detail) {
  return coderError(kCoderReadCorruptError, kReadCorruptDescription, detail);
}

platform::Error invalidValueError(std::string_view detail) {
  return coderError(kCoderInvalidValueError, kInvalidValueDescription, detail);
}

// Only an object or an array may be the top-level value: 42 or "x" parse but are refused, and a
// parse exception becomes a read error.
platform::Result<nlohmann::json> parseJSONDocument(std::string_view bytes) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return jsonReadError(e.what());
  }
  if (!json.is_object() && !json.is_array()) {
    return jsonReadError("JSON text did not start with array or object and option to allow fragments not set.");
  }
  return json;
}

// The lead byte gives the sequence length, each following byte must be a continuation byte, and
// the decoded code point must not be overlong, a surrogate or above U+10FFFF. So C0 80 decodes to
// 0 in two bytes and is refused as overlong, and a sequence cut off by the end of the text fails
// the length check.
bool isValidUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07;
    } else {
      // Stray continuation bytes and the lead bytes F8 through FF end up here.
      return false;
    }
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    const bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

namespace detail {

void throwMismatch(std::string_view expectedType, const nlohmann::json& found) {
  // A null value reports a missing value rather than a type mismatch.
  if (found.is_null()) throw DecodingFailure(valueNotFoundError(expectedType, "found null instead"));
  throw DecodingFailure(typeMismatchError(expectedType, found));
}

std::int64_t exactSignedInteger(const nlohmann::json& json, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  if (json.is_number_unsigned()) {
    const auto u = json.get<std::uint64_t>();
    // The comparison is done as unsigned first, so a value above max is refused before the cast
    // could wrap it negative.
    if (u > static_cast<std::uint64_t>(max)) throwNotAnInteger(json);
    value = static_cast<std::int64_t>(u);
  } else if (json.is_number_integer()) {
    value = json.get<std::int64_t>();
  } else if (json.is_number_float()) {
    const double d = json.get<double>();
    // 2^63 is exact as a double; anything at or above it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) throwNotAnInteger(json);
    value = static_cast<std::int64_t>(d);
  } else {
    throwNotAnInteger(json);
  }
  if (value < min || value > max) throwNotAnInteger(json);
  return value;
}

// The same rules apply for unsigned targets: negative integers and floats below 0 or at or above
// 2^64 fail, and 3.0 gives 3.
std::uint64_t exactUnsignedInteger(const nlohmann::json& json, std::uint64_t max) {
  std::uint64_t value = 0;
  if (json.is_number_unsigned()) {
    value = json.get<std::uint64_t>();
  } else if (json.is_number_integer()) {
    const auto i = json.get<std::int64_t>();
    if (i < 0) throwNotAnInteger(json);
    value = static_cast<std::uint64_t>(i);
  } else if (json.is_number_float()) {
    const double d = json.get<double>();
    if (!(d >= 0.0 && d < 18446744073709551616.0) || std::trunc(d) != d) throwNotAnInteger(json);
    value = static_cast<std::uint64_t>(d);
  } else {
    throwNotAnInteger(json);
  }
  if (value > max) throwNotAnInteger(json);
  return value;
}

}  // namespace detail

// Writes compact text with no indentation and no ASCII escaping; the strict handler makes a string
// with invalid UTF-8 throw, which becomes an invalid-value error.
platform::Result<std::string> writeJSON(const nlohmann::json& value) {
  try {
    checkEncodable(value);
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const EncodeFailure& failure) {
    return failure.error;
  } catch (const nlohmann::json::exception& e) {
    return invalidValueError(e.what());
  }
}

// encode_ writes the held value into out; any std::exception it throws becomes an invalid-value
// error, while other exception types are not caught here.
platform::Result<nlohmann::json> AnyEncodable::encode() const {
  nlohmann::json out;
  try {
    encode_(value_.get(), out);
  } catch (const nlohmann::json::exception& e) {
    return invalidValueError(e.what());
  } catch (const std::exception& e) {
    return invalidValueError(e.what());
  }
  return out;
}

}  // namespace hubclient
