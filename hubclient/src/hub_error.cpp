/*
 * Converts HubError to and from platform::Error. The variant index of each case becomes the error
 * code in the hub domain, and case data goes into userInfo under fixed keys or into the underlying
 * error. fromError reverses toError, while description and describeError turn errors into readable
 * text. Equality is defined through the platform errors, including their underlying errors.
 */
#include "hubclient/hub_error.h"

#include <array>

namespace hubclient {

namespace {

// Names of the cases, in the order of HubError::Case.
constexpr std::array<std::string_view, std::variant_size_v<HubError::Case>> kCaseNames = {
    "webError",
    "hubInvocationError",
    "serializationError",
    "invalidOperation",
    "protocolViolation",
    "handshakeError",
    "invalidNegotiationResponse",
    "serverClose",
    "invalidState",
    "hubInvocationCancelled",
    "unknownMessageType",
    "invalidMessage",
    "unsupportedType",
    "connectionIsBeingClosed",
    "noSupportedTransportAvailable",
    "connectionIsReconnecting",
};

// userInfo keys shared by toError and caseFromIndex; a change to one side breaks round-tripping.
constexpr std::string_view kMessageKey = "message";
constexpr std::string_view kStatusCodeKey = "statusCode";

// Wraps a wrapped error in a shared pointer to const, as SerializationError and ProtocolViolation
// store it.
std::shared_ptr<const platform::Error> hold(platform::Error error) {
  return std::make_shared<const platform::Error>(std::move(error));
}

// Produces the text as a JSON string literal, quoted and escaped; invalid UTF-8 bytes are replaced
// instead of raising an error.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds a case from its position and the user info of a platform error.
std::optional<HubError::Case> caseFromIndex(std::size_t index, const platform::Error& error) {
  // Returns nullopt when a required key is missing or holds the wrong JSON type, for example a
  // webError without an integer statusCode.
  const auto& info = error.userInfo();
  auto message = [&]() -> std::optional<std::string> {
    auto it = info.find(kMessageKey);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto& underlying = error.underlyingError();
  switch (index) {
    case 0: {
      auto it = info.find(kStatusCodeKey);
      if (it == info.end() || !it->is_number_integer()) return std::nullopt;
      return HubError::WebError{it->get<int>()};
    }
    case 1:
      if (auto m = message()) return HubError::HubInvocationError{*m};
      return std::nullopt;
    case 2:
      return HubError::SerializationError{underlying};
    case 3:
      if (auto m = message()) return HubError::InvalidOperation{*m};
      return std::nullopt;
    case 4:
      return HubError::ProtocolViolation{underlying};
    case 5:
      if (auto m = message()) return HubError::HandshakeError{*m};
      return std::nullopt;
    case 6:
      if (auto m = message()) return HubError::InvalidNegotiationResponse{*m};
      return std::nullopt;
    case 7:
      // ServerClose is the only case with a message that may be absent, so it never fails here.
      return HubError::ServerClose{message()};
    case 8:
      return HubError::InvalidState{};
    case 9:
      return HubError::HubInvocationCancelled{};
    case 10:
      return HubError::UnknownMessageType{};
    case 11:
      return HubError::InvalidMessage{};
    case 12:
      return HubError::UnsupportedType{};
    case 13:
      return HubError::ConnectionIsBeingClosed{};
    case 14:
      return HubError::NoSupportedTransportAvailable{};
    case 15:
      return HubError::ConnectionIsReconnecting{};
    // Codes past the last case, 16 or more, are not hub errors.
    default:
      return std::nullopt;
  }
}

}  // namespace

HubError HubError::serializationError(platform::Error underlyingError) {
  return SerializationError{hold(std::move(underlyingError))};
}

HubError HubError::protocolViolation(platform::Error underlyingError) {
  return ProtocolViolation{hold(std::move(underlyingError))};
}

// Relies on kCaseNames being in the same order as the variant.
std::string_view HubError::caseName() const { return kCaseNames[value_.index()]; }

// For example, WebError{404} gives "webError(statusCode: 404)", and an invalid operation with
// "Bad." gives invalidOperation("Bad.").
std::string HubError::description() const {
  std::string text(caseName());
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, WebError>) {
          text += "(statusCode: " + std::to_string(c.statusCode) + ")";
        } else if constexpr (std::is_same_v<C, SerializationError> || std::is_same_v<C, ProtocolViolation>) {
          text += "(" + (c.underlyingError ? describeError(*c.underlyingError) : std::string("nil")) + ")";
        } else if constexpr (std::is_same_v<C, ServerClose>) {
          text += "(" + (c.message ? quoted(*c.message) : std::string("nil")) + ")";
        } else if constexpr (requires { c.message; }) {
          text += "(" + quoted(c.message) + ")";
        }
      },
      value_);
  return text;
}

// For example, WebError{404} becomes code 0 in kHubErrorDomain, with userInfo statusCode 404;
// cases with no data carry only their code.
platform::Error HubError::toError() const {
  platform::Error error(std::string(kHubErrorDomain), static_cast<long>(value_.index()));
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, WebError>) {
          error.userInfo()[std::string(kStatusCodeKey)] = c.statusCode;
        } else if constexpr (std::is_same_v<C, SerializationError> || std::is_same_v<C, ProtocolViolation>) {
          if (c.underlyingError) error.setUnderlyingError(*c.underlyingError);
        } else if constexpr (std::is_same_v<C, ServerClose>) {
          if (c.message) error.userInfo()[std::string(kMessageKey)] = *c.message;
        } else if constexpr (requires { c.message; }) {
          error.userInfo()[std::string(kMessageKey)] = c.message;
        }
      },
      value_);
  return error;
}

// Only errors in the hub domain with a code from 0 to 15 and the data their case requires convert
// back; anything else gives nullopt.
std::optional<HubError> HubError::fromError(const platform::Error& error) {
  if (error.domain() != kHubErrorDomain || error.code() < 0) return std::nullopt;
  auto c = caseFromIndex(static_cast<std::size_t>(error.code()), error);
  if (!c) return std::nullopt;
  return HubError(std::move(*c));
}

// Two hub errors are equal when their platform errors match and their underlying errors are either
// both absent or equal.
bool operator==(const HubError& a, const HubError& b) {
  const platform::Error ea = a.toError();
  const platform::Error eb = b.toError();
  if (!(ea == eb)) return false;
  // Underlying errors take part in the comparison too.
  const auto& ua = ea.underlyingError();
  const auto& ub = eb.underlyingError();
  if (!ua || !ub) return !ua && !ub;
  return *ua == *ub;
}

// Hub errors use their case description, and other errors fall back to the platform's
// debugDescription.
std::string describeError(const platform::Error& error) {
  if (auto hubError = HubError::fromError(error)) return hubError->description();
  return error.debugDescription();
}

}  // namespace hubclient
