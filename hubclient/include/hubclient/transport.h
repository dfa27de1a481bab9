// What the connection and its transports share: transport types and
// transfer formats of the hub transport protocol, the transport interface,
// its delegate, and the factory that creates a transport.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubclient/http_connection_options.h"
#include "hubclient/hub_error.h"
#include "hubclient/json_coding.h"
#include "platform/foundation.h"

namespace hubclient {

// A set of transport types over a signed raw value: long polling 1,
// server-sent events 2 (no member of its own), WebSockets 4.
class TransportType {
 public:
  constexpr TransportType() = default;
  constexpr explicit TransportType(int rawValue) : rawValue_(rawValue) {}
  constexpr TransportType(std::initializer_list<TransportType> members) {
    for (auto member : members) rawValue_ |= member.rawValue_;
  }

  static const TransportType longPolling;
  static const TransportType webSockets;
  static const TransportType all;

  // "WebSockets" 4, "ServerSentEvents" 2, "LongPolling" 1, matched exactly;
  // any other name fails with invalidOperation "Invalid transport name: '<name>'".
  static platform::Result<TransportType> fromString(std::string_view transportName);

  constexpr int rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }

  constexpr TransportType unionWith(TransportType other) const { return TransportType(rawValue_ | other.rawValue_); }
  constexpr TransportType intersection(TransportType other) const {
    return TransportType(rawValue_ & other.rawValue_);
  }
  constexpr TransportType symmetricDifference(TransportType other) const {
    return TransportType(rawValue_ ^ other.rawValue_);
  }
  constexpr TransportType subtracting(TransportType other) const { return TransportType(rawValue_ & ~other.rawValue_); }

  // True when every member of `other` is in this set.
  constexpr bool contains(TransportType other) const { return (rawValue_ & other.rawValue_) == other.rawValue_; }
  constexpr bool isSubset(TransportType of) const { return of.contains(*this); }
  constexpr bool isSuperset(TransportType of) const { return contains(of); }
  constexpr bool isStrictSubset(TransportType of) const { return isSubset(of) && *this != of; }
  constexpr bool isStrictSuperset(TransportType of) const { return isSuperset(of) && *this != of; }
  constexpr bool isDisjoint(TransportType with) const { return (rawValue_ & with.rawValue_) == 0; }

  // Adds the members; true when any of them was not in the set before.
  constexpr bool insert(TransportType member) {
    const bool inserted = !contains(member);
    rawValue_ |= member.rawValue_;
    return inserted;
  }
  // Removes the members; the part of them that was in the set, if any.
  constexpr std::optional<TransportType> remove(TransportType member) {
    const TransportType removed = intersection(member);
    rawValue_ &= ~member.rawValue_;
    if (removed.isEmpty()) return std::nullopt;
    return removed;
  }

  constexpr TransportType operator|(TransportType other) const { return unionWith(other); }
  constexpr TransportType operator&(TransportType other) const { return intersection(other); }
  friend constexpr bool operator==(TransportType a, TransportType b) = default;

 private:
  int rawValue_ = 0;
};

inline constexpr TransportType TransportType::longPolling{1};
inline constexpr TransportType TransportType::webSockets{4};
inline constexpr TransportType TransportType::all{5};

enum class TransferFormat { text, binary };

// "Text" or "Binary"; nothing for any other text (case matters).
std::optional<TransferFormat> transferFormatFromRawValue(std::string_view rawValue);
std::string_view rawValue(TransferFormat format);

// One transport that may carry a connection, with its transfer formats.
class TransportDescription {
 public:
  TransportDescription(TransportType transportType, std::vector<TransferFormat> transferFormats)
      : transportType(transportType), transferFormats(std::move(transferFormats)) {}

  TransportType transportType;
  std::vector<TransferFormat> transferFormats;
};

// Receives what happens on a transport.
class TransportDelegate {
 public:
  virtual ~TransportDelegate() = default;
  virtual void transportDidOpen() = 0;
  virtual void transportDidReceiveData(const Data& data) = 0;
  virtual void transportDidClose(const platform::OptionalError& error) = 0;
};
using TransportDelegatePtr = std::shared_ptr<TransportDelegate>;

// Carries the bytes of one connection.
class Transport {
 public:
  using SendCompletion = std::function<void(const platform::OptionalError& error)>;

  virtual ~Transport() = default;

  virtual TransportDelegatePtr delegate() const = 0;
  virtual void setDelegate(TransportDelegatePtr delegate) = 0;
  // True when the transport keeps the connection alive itself, so the hub
  // connection sends no keep-alive pings of its own.
  virtual bool inherentKeepAlive() const = 0;
  // Opening is reported later through the delegate.
  virtual void start(const std::string& url, const std::shared_ptr<HttpConnectionOptions>& options) = 0;
  virtual void send(const Data& data, SendCompletion sendDidComplete) = 0;
  virtual void close() = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  virtual platform::Result<TransportPtr> createTransport(
      const std::vector<TransportDescription>& availableTransports) = 0;
};
using TransportFactoryPtr = std::shared_ptr<TransportFactory>;

}  // namespace hubclient
