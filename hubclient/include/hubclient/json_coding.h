// JSON reading and writing shared by the hub client: byte buffers, strict
// decoding of typed values, deferred encoding of arguments, and the errors
// that the JSON reader and the coders report.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation.h"

// std::optional as JSON: no value is null. (The JSON library leaves optional
// values to its users.)
namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  static void to_json(json& j, const std::optional<T>& value) {
    if (value) {
      j = *value;
    } else {
      j = nullptr;
    }
  }
  static void from_json(const json& j, std::optional<T>& value) {
    if (j.is_null()) {
      value = std::nullopt;
    } else {
      value = j.get<T>();
    }
  }
};
}  // namespace nlohmann

namespace hubclient {

// A buffer of bytes as it travels over a transport.
using Data = std::string;

// Codes of the JSON reader's and the coders' errors (Cocoa error domain).
inline constexpr long kJSONReadCorruptError = 3840;
inline constexpr long kCoderReadCorruptError = 4864;
inline constexpr long kCoderValueNotFoundError = 4865;
inline constexpr long kCoderInvalidValueError = 4866;

// Key of the user info that carries the detail of a coder error.
inline constexpr std::string_view kDebugDescriptionKey = "NSDebugDescription";

// A JSON reader error: the reader's fixed description, `detail` as debug text.
platform::Error jsonReadError(std::string_view detail);

// Parses a whole JSON document whose top level is an object or an array, as
// the platform's JSON reader does without options; a bare scalar at top
// level is an error, like malformed text.
platform::Result<nlohmann::json> parseJSONDocument(std::string_view bytes);

// Parses one JSON text (any value at top level) as nlohmann::json::parse
// does: the same values, and its parse_error for malformed text. Common
// records are read directly, without nlohmann-json's lexer, in well under
// half of its instructions.
nlohmann::json parseJSONText(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// Errors of the decoder.
platform::Error keyNotFoundError(std::string_view key);
platform::Error valueNotFoundError(std::string_view expectedType, std::string_view detail);
platform::Error typeMismatchError(std::string_view expectedType, const nlohmann::json& found);
platform::Error dataCorruptedError(std::string_view detail);
// Error of the encoder: a value JSON cannot represent.
platform::Error invalidValueError(std::string_view detail);

// Thrown by the decoding helpers inside `from_json` functions and caught by
// `decode`; it never leaves the hub client's decoding calls.
class DecodingFailure : public std::exception {
 public:
  explicit DecodingFailure(platform::Error error) : error_(std::move(error)) {}
  const platform::Error& error() const { return error_; }
  const char* what() const noexcept override { return "decoding failed"; }

 private:
  platform::Error error_;
};

// A result type whose decoding reads nothing and always succeeds.
struct DecodableVoid {};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "Bool";
  } else if constexpr (std::is_integral_v<T>) {
    return "Int";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "Double";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else if constexpr (IsVector<T>::value) {
    return "Array";
  } else if constexpr (IsStringMap<T>::value) {
    return "Dictionary";
  } else {
    return "value";
  }
}

[[noreturn]] void throwMismatch(std::string_view expectedType, const nlohmann::json& found);
// The integer a JSON number stands for when it is one exactly: integer
// numbers, and floating numbers without a fraction. Fractions, non-numbers
// and out-of-range values fail.
std::int64_t exactSignedInteger(const nlohmann::json& json, std::int64_t min, std::int64_t max);
std::uint64_t exactUnsignedInteger(const nlohmann::json& json, std::uint64_t max);

template <class T>
T decodeValue(const nlohmann::json& json) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return json;
  } else if constexpr (std::is_same_v<T, DecodableVoid>) {
    return DecodableVoid{};
  } else if constexpr (IsOptional<T>::value) {
    if (json.is_null()) return std::nullopt;
    return decodeValue<typename T::value_type>(json);
  } else {
    if (json.is_null()) throw DecodingFailure(valueNotFoundError(typeName<T>(), "found null instead"));
    if constexpr (std::is_same_v<T, bool>) {
      if (!json.is_boolean()) throwMismatch(typeName<T>(), json);
      return json.get<bool>();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return static_cast<T>(exactSignedInteger(json, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(exactUnsignedInteger(json, std::numeric_limits<T>::max()));
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!json.is_number()) throwMismatch(typeName<T>(), json);
      return json.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!json.is_string()) throwMismatch(typeName<T>(), json);
      return json.get_ref<const std::string&>();
    } else if constexpr (IsVector<T>::value) {
      if (!json.is_array()) throwMismatch(typeName<T>(), json);
      T out;
      out.reserve(json.size());
      for (const auto& element : json) out.push_back(decodeValue<typename T::value_type>(element));
      return out;
    } else if constexpr (IsStringMap<T>::value) {
      if (!json.is_object()) throwMismatch(typeName<T>(), json);
      T out;
      for (const auto& [key, element] : json.items()) out.emplace(key, decodeValue<typename T::mapped_type>(element));
      return out;
    } else {
      // A type of its own: its from_json, found by argument-dependent lookup.
      return json.get<T>();
    }
  }
}

}  // namespace detail

// Decodes a JSON value as T. Numbers are strict (a fraction is no integer, a
// value out of the type's range fails, a Boolean is no number), text must be
// a string, null is a value only for std::optional. Types of their own are
// read by their from_json, which should use `decodeKey` for strict fields.
template <class T>
platform::Result<T> decode(const nlohmann::json& json) {
  try {
    return detail::decodeValue<T>(json);
  } catch (const DecodingFailure& failure) {
    return failure.error();
  } catch (const nlohmann::json::exception& e) {
    return dataCorruptedError(e.what());
  } catch (const std::exception& e) {
    return dataCorruptedError(e.what());
  }
}

// Decodes `key` of a JSON object as `decode` does; a missing key fails with
// the decoder's key-not-found error, a value that is no object with a type
// mismatch.
template <class T>
platform::Result<T> decodeRequiredKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return typeMismatchError("Dictionary", object);
  auto it = object.find(key);
  if (it == object.end()) return keyNotFoundError(key);
  return decode<T>(*it);
}

// For from_json functions: reads `key` of a JSON object into `out`, strictly
// as `decode` does. A missing key fails, except for a std::optional, where a
// missing key and null both give no value. Throws DecodingFailure.
template <class T>
void decodeKey(const nlohmann::json& object, std::string_view key, T& out) {
  if (!object.is_object()) detail::throwMismatch("Dictionary", object);
  auto it = object.find(key);
  if (it == object.end()) {
    if constexpr (detail::IsOptional<T>::value) {
      out = std::nullopt;
      return;
    } else {
      throw DecodingFailure(keyNotFoundError(key));
    }
  }
  out = detail::decodeValue<T>(*it);
}

// Serializes a JSON value as compact text. Fails with the encoder's
// invalid-value error for a number that is not finite and for text that is
// not UTF-8, which JSON cannot carry.
platform::Result<std::string> writeJSON(const nlohmann::json& value);

// An encodable value whose encoding is deferred until the message that
// carries it is written, so an encoding failure surfaces there. It holds a
// shared copy of the value and writes it in place, as the value itself.
class AnyEncodable {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, AnyEncodable> && !std::is_array_v<std::remove_cvref_t<T>> &&
             std::is_constructible_v<nlohmann::json, const std::remove_cvref_t<T>&>)
  AnyEncodable(T&& value)  // NOLINT: implicit, so argument lists read naturally
      : value_(std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(value))),
        encode_(&encodeAs<std::remove_cvref_t<T>>) {}

  AnyEncodable(const char* text) : AnyEncodable(std::string(text)) {}  // NOLINT: implicit like the above

  // The value as JSON; fails with what the value's to_json reported.
  platform::Result<nlohmann::json> encode() const;

 private:
  template <class T>
  static void encodeAs(const void* value, nlohmann::json& out) {
    out = *static_cast<const T*>(value);
  }

  std::shared_ptr<const void> value_;
  void (*encode_)(const void*, nlohmann::json&);
};

}  // namespace hubclient
