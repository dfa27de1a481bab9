// The one error type of the hub client, and the handle of a stream.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/foundation.h"

namespace hubclient {

// Domain of a HubError once it is a platform error; the code is the case's
// position in `HubError::Case`.
inline constexpr std::string_view kHubErrorDomain = "HubClient.HubError";

class HubError {
 public:
  // Cases with a value.
  struct WebError {
    int statusCode = 0;
  };
  struct HubInvocationError {
    std::string message;
  };
  struct SerializationError {
    std::shared_ptr<const platform::Error> underlyingError;
  };
  struct InvalidOperation {
    std::string message;
  };
  struct ProtocolViolation {
    std::shared_ptr<const platform::Error> underlyingError;
  };
  struct HandshakeError {
    std::string message;
  };
  struct InvalidNegotiationResponse {
    std::string message;
  };
  struct ServerClose {
    std::optional<std::string> message;
  };
  // Cases without a value.
  struct InvalidState {};
  struct HubInvocationCancelled {};
  struct UnknownMessageType {};
  struct InvalidMessage {};
  struct UnsupportedType {};
  struct ConnectionIsBeingClosed {};
  struct NoSupportedTransportAvailable {};
  struct ConnectionIsReconnecting {};

  using Case = std::variant<WebError, HubInvocationError, SerializationError, InvalidOperation, ProtocolViolation,
                            HandshakeError, InvalidNegotiationResponse, ServerClose, InvalidState,
                            HubInvocationCancelled, UnknownMessageType, InvalidMessage, UnsupportedType,
                            ConnectionIsBeingClosed, NoSupportedTransportAvailable, ConnectionIsReconnecting>;

  // From one of the cases above (implicit, so a case converts wherever a
  // HubError is expected).
  template <class C>
    requires(!std::same_as<std::remove_cvref_t<C>, HubError> && std::is_constructible_v<Case, C>)
  HubError(C&& value) : value_(std::forward<C>(value)) {}  // NOLINT

  static HubError webError(int statusCode) { return WebError{statusCode}; }
  static HubError hubInvocationError(std::string message) { return HubInvocationError{std::move(message)}; }
  static HubError serializationError(platform::Error underlyingError);
  static HubError invalidOperation(std::string message) { return InvalidOperation{std::move(message)}; }
  static HubError protocolViolation(platform::Error underlyingError);
  static HubError handshakeError(std::string message) { return HandshakeError{std::move(message)}; }
  static HubError invalidNegotiationResponse(std::string message) {
    return InvalidNegotiationResponse{std::move(message)};
  }
  static HubError serverClose(std::optional<std::string> message) { return ServerClose{std::move(message)}; }
  static HubError invalidState() { return InvalidState{}; }
  static HubError hubInvocationCancelled() { return HubInvocationCancelled{}; }
  static HubError unknownMessageType() { return UnknownMessageType{}; }
  static HubError invalidMessage() { return InvalidMessage{}; }
  static HubError unsupportedType() { return UnsupportedType{}; }
  static HubError connectionIsBeingClosed() { return ConnectionIsBeingClosed{}; }
  static HubError noSupportedTransportAvailable() { return NoSupportedTransportAvailable{}; }
  static HubError connectionIsReconnecting() { return ConnectionIsReconnecting{}; }

  const Case& value() const { return value_; }

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value_);
  }
  // The case's values, or null when this is another case.
  template <class C>
  const C* get() const {
    return std::get_if<C>(&value_);
  }

  // The case's name as written in code, e.g. "handshakeError".
  std::string_view caseName() const;
  // The case and its value for log lines, e.g. handshakeError("Invalid handshake response.").
  std::string description() const;

  // As a platform error: domain kHubErrorDomain, code the case's position,
  // user info "message" / "statusCode", the underlying error as underlying
  // error. It carries no localized description of its own.
  platform::Error toError() const;
  operator platform::Error() const { return toError(); }  // NOLINT: converts wherever an error is expected

  // The HubError a platform error was made from, nothing for any other error.
  static std::optional<HubError> fromError(const platform::Error& error);

  friend bool operator==(const HubError& a, const HubError& b);

 private:
  Case value_;
};

// Text of any error for log lines: the case and value of a HubError, the
// domain, code and description of any other.
std::string describeError(const platform::Error& error);

// Token of a streaming invocation, used to cancel it; an empty id marks a
// stream that was never started and cannot be cancelled.
class StreamHandle {
 public:
  explicit StreamHandle(std::string invocationId) : invocationId(std::move(invocationId)) {}
  std::string invocationId;
};

}  // namespace hubclient
