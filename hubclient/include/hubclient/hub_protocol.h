// Hub messages and the JSON hub protocol ("json", version 1, text): every
// message is one JSON object followed by the record separator 0x1E.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hubclient/hub_error.h"
#include "hubclient/json_coding.h"
#include "hubclient/logging.h"
#include "platform/foundation.h"

namespace hubclient {

// Separator that ends every record of the JSON hub protocol.
inline constexpr char kRecordSeparator = '\x1e';

enum class ProtocolType : int { Text = 1, Binary = 2 };
std::optional<ProtocolType> protocolTypeFromRawValue(int rawValue);

enum class MessageType : int {
  Invocation = 1,
  StreamItem = 2,
  Completion = 3,
  StreamInvocation = 4,
  CancelInvocation = 5,
  Ping = 6,
  Close = 7,
};
std::optional<MessageType> messageTypeFromRawValue(long long rawValue);
// The case's name, e.g. "StreamInvocation".
std::string_view toString(MessageType type);

class HubMessage {
 public:
  virtual ~HubMessage() = default;
  MessageType type() const { return type_; }

 protected:
  explicit HubMessage(MessageType type) : type_(type) {}
  MessageType type_;
};
using HubMessagePtr = std::shared_ptr<HubMessage>;

// Invocation of a server method, as this client sends it.
class ServerInvocationMessage : public HubMessage {
 public:
  ServerInvocationMessage(std::optional<std::string> invocationId, std::string target,
                          std::vector<AnyEncodable> arguments, std::optional<std::vector<std::string>> streamIds);

  std::optional<std::string> invocationId;
  std::string target;
  std::vector<AnyEncodable> arguments;
  std::optional<std::vector<std::string>> streamIds;
};

// Invocation of a client method, as received from the server. Its
// arguments stay undecoded until a handler reads them, one after the other.
class ClientInvocationMessage : public HubMessage {
 public:
  ClientInvocationMessage(std::string target, std::optional<nlohmann::json> arguments);

  const std::string& target() const { return target_; }
  // False without "arguments", else true while unread arguments are left.
  bool hasMoreArgs() const { return arguments_ && nextArgument_ < arguments_->size(); }

  // Decodes the next unread argument as T. Without "arguments" it fails with
  // invalidOperation "No arguments exist."; a wrong type or reading past the
  // last argument fails with the decoder's error.
  template <class T>
  platform::Result<T> getArgument() {
    auto next = takeNextArgument();
    if (!next.ok()) return next.error();
    return decode<T>(*next.value());
  }

 private:
  platform::Result<const nlohmann::json*> takeNextArgument();

  std::string target_;
  std::optional<nlohmann::json> arguments_;  // a JSON array when present
  std::size_t nextArgument_ = 0;
};

// One item of a stream: built with `item` to send, or received with the
// whole record kept as `container` until `getItem` reads it.
class StreamItemMessage : public HubMessage {
 public:
  // An item to send: `item` set, no container. A received item: no item,
  // the whole record as `container`.
  StreamItemMessage(std::string invocationId, std::optional<AnyEncodable> item,
                    std::optional<nlohmann::json> container = std::nullopt);

  std::string invocationId;
  std::optional<nlohmann::json> container;
  std::optional<AnyEncodable> item;

  // Decodes "item" of a received stream item as T; a failure is a
  // serializationError carrying the decoder's error.
  template <class T>
  platform::Result<T> getItem() const {
    if (!container) return HubError::invalidOperation("Internal error - StreamItemMessage.container is nil.").toError();
    auto value = decodeRequiredKey<T>(*container, "item");
    if (!value.ok()) return HubError::serializationError(value.error()).toError();
    return value;
  }
};

// End of an invocation: an error text, a result, or neither.
class CompletionMessage : public HubMessage {
 public:
  // A completion to send; it carries no result.
  CompletionMessage(std::string invocationId, std::optional<std::string> error);
  // A received completion; `container` is the whole record.
  CompletionMessage(std::string invocationId, std::optional<std::string> error, bool hasResult,
                    nlohmann::json container);

  std::string invocationId;
  std::optional<std::string> error;
  bool hasResult = false;
  std::optional<nlohmann::json> container;

  // Decodes "result" as T; no value when the record has no "result" (the
  // decoder is then not used). A failure is a serializationError.
  template <class T>
  platform::Result<std::optional<T>> getResult() const {
    if (!container) return HubError::invalidOperation("Internal error - CompletionMessage.container is nil.").toError();
    if (!hasResult) return std::optional<T>();
    auto value = decodeRequiredKey<T>(*container, "result");
    if (!value.ok()) return HubError::serializationError(value.error()).toError();
    return std::optional<T>(std::move(value).value());
  }
};

class StreamInvocationMessage : public HubMessage {
 public:
  StreamInvocationMessage(std::string invocationId, std::string target, std::vector<AnyEncodable> arguments,
                          std::optional<std::vector<std::string>> streamIds);

  std::string invocationId;
  std::string target;
  std::vector<AnyEncodable> arguments;
  std::optional<std::vector<std::string>> streamIds;
};

class CancelInvocationMessage : public HubMessage {
 public:
  explicit CancelInvocationMessage(std::string invocationId);
  std::string invocationId;
};

class PingMessage : public HubMessage {
 public:
  // The one ping of the process: every received ping and every keep-alive.
  static const std::shared_ptr<PingMessage>& shared();

 private:
  PingMessage() : HubMessage(MessageType::Ping) {}
};

class CloseMessage : public HubMessage {
 public:
  explicit CloseMessage(std::optional<std::string> error);
  void setType(MessageType type) { type_ = type; }
  std::optional<std::string> error;
};

// The protocol the hub connection speaks to the server.
class HubProtocol {
 public:
  virtual ~HubProtocol() = default;
  virtual const std::string& name() const = 0;
  virtual int version() const = 0;
  virtual ProtocolType type() const = 0;
  // Messages of a received block, in arrival order.
  virtual platform::Result<std::vector<HubMessagePtr>> parseMessages(std::string_view input) = 0;
  // One message as bytes ready to send.
  virtual platform::Result<Data> writeMessage(const HubMessage& message) = 0;
  // Forgets input held back from earlier blocks (an unfinished record). The
  // hub connection calls it whenever a new transport connection begins, so
  // bytes of an old connection never prefix those of a new one.
  virtual void resetInput() {}
};
using HubProtocolPtr = std::shared_ptr<HubProtocol>;

class JSONHubProtocol : public HubProtocol {
 public:
  // The longest record held back while waiting for its separator.
  static constexpr std::size_t kMaxPartialRecordBytes = 32 * 1024 * 1024;

  explicit JSONHubProtocol(LoggerPtr logger);

  const std::string& name() const override { return name_; }
  int version() const override { return 1; }
  ProtocolType type() const override { return ProtocolType::Text; }

  // Splits the input at every 0x1E and reads each record. Bytes after the
  // last separator are kept and joined with the next call's input, so a
  // record split across blocks is read whole. A record of an unknown or
  // unsupported type is logged and skipped; any other unreadable record
  // fails the block with protocolViolation.
  platform::Result<std::vector<HubMessagePtr>> parseMessages(std::string_view input) override;
  platform::Result<Data> writeMessage(const HubMessage& message) override;
  void resetInput() override;

 private:
  // One record without its separator: a message, null for a skipped record,
  // or the error that fails the block.
  platform::Result<HubMessagePtr> createHubMessage(std::string_view payload) const;

  LoggerPtr logger_;
  std::string name_ = "json";
  std::mutex mu_;
  std::string partial_;  // guarded by mu_; bytes of the unfinished record
};

}  // namespace hubclient
