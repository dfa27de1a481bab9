/*
 * Converts between hub messages and the JSON text protocol, where each record is one JSON object
 * followed by kRecordSeparator. JSONHubProtocol::parseMessages splits incoming blocks into
 * records. It holds an unfinished last record in partial_, under mu_, until a later block
 * completes it, and passes each record to createHubMessage, which reads the numeric "type" and
 * builds the matching message class. writeMessage goes the other way and writes the object text by
 * hand from the message's fields through the append helpers. Those helpers throw EncodeFailure, so
 * writeMessage returns one error for the whole record.
 */
#include "hubclient/hub_protocol.h"

#include <utility>

namespace hubclient {

namespace {

// Carries an encoding error out of the record writer's helpers.
struct EncodeFailure {
  // The error from writeJSON or AnyEncodable::encode that stopped the record; writeMessage returns
  // it and drops the text built so far.
  platform::Error error;
};

// Writes value as compact JSON text; a value writeJSON refuses, such as a non-finite number,
// aborts the whole record by throwing.
void appendJSON(Data& out, const nlohmann::json& value) {
  auto text = writeJSON(value);
  if (!text.ok()) throw EncodeFailure{text.error()};
  out += text.value();
}

// Every member opens with a comma, which is valid only because writeMessage always starts the
// object with the type member; key "target" adds ,"target": to out.
void appendKey(Data& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

// Passing the std::string through appendJSON makes it a JSON string, so quotes and control
// characters in value come out escaped.
void appendStringMember(Data& out, std::string_view key, const std::string& value) {
  appendKey(out, key);
  appendJSON(out, value);
}

// Two steps can fail here, the argument's own encode and then writing its JSON, and either one
// throws EncodeFailure.
void appendEncodable(Data& out, const AnyEncodable& value) {
  auto json = value.encode();
  if (!json.ok()) throw EncodeFailure{json.error()};
  appendJSON(out, json.value());
}

// The arguments member is always written, as "arguments":[] for an empty list; commas go only
// between elements, so three arguments give [a,b,c].
void appendArguments(Data& out, const std::vector<AnyEncodable>& arguments) {
  appendKey(out, "arguments");
  out += '[';
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ',';
    appendEncodable(out, arguments[i]);
  }
  out += ']';
}

// Written whenever a list is held, an empty one included.
void appendStreamIds(Data& out, const std::optional<std::vector<std::string>>& streamIds) {
  if (!streamIds) return;
  appendKey(out, "streamIds");
  out += '[';
  for (std::size_t i = 0; i < streamIds->size(); ++i) {
    if (i > 0) out += ',';
    appendJSON(out, (*streamIds)[i]);
  }
  out += ']';
}

// Shared by Invocation and StreamInvocation messages; members follow in the order target,
// invocationId when present, arguments, then streamIds when a list is held.
void appendInvocation(Data& out, const std::optional<std::string>& invocationId, const std::string& target,
                      const std::vector<AnyEncodable>& arguments,
                      const std::optional<std::vector<std::string>>& streamIds) {
  appendStringMember(out, "target", target);
  if (invocationId) appendStringMember(out, "invocationId", *invocationId);
  appendArguments(out, arguments);
  appendStreamIds(out, streamIds);
}

// Reads `key` of a parsed record as decodeKey does, but moves text out of the
// record instead of copying it; only for records that are dropped afterwards.
template <class T>
void takeKey(nlohmann::json& record, std::string_view key, T& out) {
  // Only a string value takes this path; get_ref yields the string stored inside the record
  // itself, so the move leaves an empty string behind there.
  if (const auto it = record.find(key); it != record.end() && it->is_string()) {
    out = std::move(it->get_ref<std::string&>());
    return;
  }
  decodeKey(record, key, out);  // missing, null or not text: the decoder's outcome and error
}

// Returned when a message's type tag and its class disagree, and for Close, which writeMessage
// refuses to write.
platform::Error unexpectedMessageType() { return HubError::invalidOperation("Unexpected MessageType.").toError(); }

// The message as the class its type calls for; null when it is another.
template <class M>
const M* as(const HubMessage& message) {
  // dynamic_cast checks the object's real class, so a message whose type() names another class is
  // caught rather than read through the wrong type.
  return dynamic_cast<const M*>(&message);
}

}  // namespace

// Raw value 1 maps to Text and 2 to Binary; any other value, 0 included, yields no protocol type.
std::optional<ProtocolType> protocolTypeFromRawValue(int rawValue) {
  if (rawValue == 1) return ProtocolType::Text;
  if (rawValue == 2) return ProtocolType::Binary;
  return std::nullopt;
}

std::optional<MessageType> messageTypeFromRawValue(long long rawValue) {
  // Every value from Invocation's raw value through Close's is accepted, so these enumerators must
  // stay contiguous; values outside that range give no type.
  if (rawValue < static_cast<int>(MessageType::Invocation) || rawValue > static_cast<int>(MessageType::Close)) {
    return std::nullopt;
  }
  return static_cast<MessageType>(rawValue);
}

// The switch names every enumerator, so "Unknown" is returned only for a value cast in from
// outside the enumeration.
std::string_view toString(MessageType type) {
  switch (type) {
    case MessageType::Invocation:
      return "Invocation";
    case MessageType::StreamItem:
      return "StreamItem";
    case MessageType::Completion:
      return "Completion";
    case MessageType::StreamInvocation:
      return "StreamInvocation";
    case MessageType::CancelInvocation:
      return "CancelInvocation";
    case MessageType::Ping:
      return "Ping";
    case MessageType::Close:
      return "Close";
  }
  return "Unknown";
}

ServerInvocationMessage::ServerInvocationMessage(std::optional<std::string> invocationId, std::string target,
                                                 std::vector<AnyEncodable> arguments,
                                                 std::optional<std::vector<std::string>> streamIds)
    : HubMessage(MessageType::Invocation),
      invocationId(std::move(invocationId)),
      target(std::move(target)),
      arguments(std::move(arguments)),
      streamIds(std::move(streamIds)) {}

// The arguments stay as the raw JSON array, and takeNextArgument hands them out one at a time.
ClientInvocationMessage::ClientInvocationMessage(std::string target, std::optional<nlohmann::json> arguments)
    : HubMessage(MessageType::Invocation), target_(std::move(target)), arguments_(std::move(arguments)) {}

// Each call returns the next element and advances nextArgument_: with two arguments, the first two
// calls return elements 0 and 1 and the third fails as at end. The pointer aims into arguments_,
// so it stays usable only while this message lives.
platform::Result<const nlohmann::json*> ClientInvocationMessage::takeNextArgument() {
  if (!arguments_) return HubError::invalidOperation("No arguments exist.").toError();
  if (nextArgument_ >= arguments_->size()) {
    return valueNotFoundError("value", "unkeyed container is at end");
  }
  return &(*arguments_)[nextArgument_++];
}

// createHubMessage passes no item and the whole parsed record as container; writeMessage needs
// item set and ignores container.
StreamItemMessage::StreamItemMessage(std::string invocationId, std::optional<AnyEncodable> item,
                                     std::optional<nlohmann::json> container)
    : HubMessage(MessageType::StreamItem),
      invocationId(std::move(invocationId)),
      container(std::move(container)),
      item(std::move(item)) {}

CompletionMessage::CompletionMessage(std::string invocationId, std::optional<std::string> error)
    : HubMessage(MessageType::Completion), invocationId(std::move(invocationId)), error(std::move(error)) {}

// Used for incoming completions: hasResult tells whether the record had a result member, and
// container keeps the whole record.
CompletionMessage::CompletionMessage(std::string invocationId, std::optional<std::string> error, bool hasResult,
                                     nlohmann::json container)
    : HubMessage(MessageType::Completion),
      invocationId(std::move(invocationId)),
      error(std::move(error)),
      hasResult(hasResult),
      container(std::move(container)) {}

StreamInvocationMessage::StreamInvocationMessage(std::string invocationId, std::string target,
                                                 std::vector<AnyEncodable> arguments,
                                                 std::optional<std::vector<std::string>> streamIds)
    : HubMessage(MessageType::StreamInvocation),
      invocationId(std::move(invocationId)),
      target(std::move(target)),
      arguments(std::move(arguments)),
      streamIds(std::move(streamIds)) {}

CancelInvocationMessage::CancelInvocationMessage(std::string invocationId)
    : HubMessage(MessageType::CancelInvocation), invocationId(std::move(invocationId)) {}

// A function-local static is created once, on the first call, with thread-safe initialization, and
// every parsed Ping shares this one instance.
const std::shared_ptr<PingMessage>& PingMessage::shared() {
  static const std::shared_ptr<PingMessage> ping(new PingMessage());
  return ping;
}

CloseMessage::CloseMessage(std::optional<std::string> error)
    : HubMessage(MessageType::Close), error(std::move(error)) {}

// A null logger is replaced by NullLogger, so logger_ is never null and the logging calls below
// need no check.
JSONHubProtocol::JSONHubProtocol(LoggerPtr logger) : logger_(logger ? std::move(logger) : std::make_shared<NullLogger>()) {}

// Drops any record held back from earlier blocks, so the next parseMessages treats its input as
// starting at a record boundary.
void JSONHubProtocol::resetInput() {
  std::lock_guard lock(mu_);
  partial_.clear();
}

// Splits one block into records. Take S as the separator, with partial_ holding {"x":1 and the
// input }S{"x":2}S{"x. The first S completes continued as {"x":1}, the tail {"x after the last S
// goes into partial_, and the records parsed are {"x":1} and {"x":2}. The views in records point
// into continued and input.
platform::Result<std::vector<HubMessagePtr>> JSONHubProtocol::parseMessages(std::string_view input) {
  std::string continued;  // the first record, when it began in an earlier block
  std::string_view rest = input;
  bool heldBack = false;
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (!partial_.empty()) {
      const auto separator = rest.find(kRecordSeparator);
      if (separator == std::string_view::npos) {
        // With a record still open and no separator in this block, the whole block belongs to that
        // record; it is kept only while the total stays within kMaxPartialRecordBytes.
        overflow = partial_.size() + rest.size() > kMaxPartialRecordBytes;
        if (!overflow) partial_.append(rest);
        heldBack = true;
        rest = {};
      } else {
        partial_.append(rest.substr(0, separator));
        // swap moves the finished record into continued and leaves partial_ empty, ready for this
        // block's own tail.
        continued.swap(partial_);
        rest.remove_prefix(separator + 1);
      }
    }
    if (!heldBack) {
      const auto last = rest.rfind(kRecordSeparator);
      // Whatever follows the last separator is an unfinished record; with no separator at all, the
      // whole block is.
      const std::string_view tail = last == std::string_view::npos ? rest : rest.substr(last + 1);
      if (!tail.empty()) {
        overflow = tail.size() > kMaxPartialRecordBytes;
        if (!overflow) partial_.assign(tail);
        heldBack = true;
      }
      // After this step, rest is either empty or ends with a separator, so the splitting loop
      // below always finds one.
      rest.remove_suffix(tail.size());
    }
    // An oversized record is dropped whole, and the call fails before any record of this block is
    // parsed, complete ones included.
    if (overflow) partial_.clear();
  }
  if (overflow) {
    logger_->log(LogLevel::error, [&] {
      return "Partial message exceeds " + std::to_string(kMaxPartialRecordBytes) + " bytes - dropped";
    });
    return HubError::protocolViolation(
               dataCorruptedError("A record exceeds " + std::to_string(kMaxPartialRecordBytes) + " bytes."))
        .toError();
  }
  if (heldBack) logger_->log(LogLevel::warning, "Partial message received. Here be dragons...");

  std::vector<std::string_view> records;
  // continued is non-empty only when a held-back record was completed by this block.
  if (!continued.empty()) records.push_back(continued);
  while (!rest.empty()) {
    const auto separator = rest.find(kRecordSeparator);
    // separator is 0 when two separators stand in a row, and the empty record between them is
    // skipped.
    if (separator > 0) records.push_back(rest.substr(0, separator));
    rest.remove_prefix(separator + 1);
  }
  logger_->log(LogLevel::debug,
               [&] { return "Payload contains " + std::to_string(records.size()) + " message(s)"; });

  std::vector<HubMessagePtr> messages;
  messages.reserve(records.size());
  for (const auto record : records) {
    auto message = createHubMessage(record);
    // The first failing record fails the whole call and drops the messages already built; partial_
    // has already been updated by then.
    if (!message.ok()) return message.error();
    // A null message is a record that createHubMessage chose to skip, such as one with an unknown
    // type.
    if (message.value()) messages.push_back(std::move(message).value());
  }
  return messages;
}

// Returns a message, a null pointer for a record to skip, or a protocol-violation error.
platform::Result<HubMessagePtr> JSONHubProtocol::createHubMessage(std::string_view payload) const {
  logger_->log(LogLevel::debug, [&] {
    // A payload that is not valid UTF-8 is logged with a placeholder instead of its bytes.
    return "Message received: " + (isValidUTF8(payload) ? std::string(payload) : std::string("(empty)"));
  });
  auto typeFailure = [&](platform::Error error) -> platform::Result<HubMessagePtr> {
    logger_->log(LogLevel::error, [&] { return "Getting messageType failed: " + describeError(error); });
    return HubError::protocolViolation(std::move(error)).toError();
  };

  nlohmann::json record;
  try {
    record = parseJSONText(payload);
  } catch (const nlohmann::json::exception& e) {
    return typeFailure(jsonReadError(e.what()));
  }
  // A record that parses but is not an object, such as [1] or 5, is a protocol violation.
  if (!record.is_object()) return typeFailure(typeMismatchError("Dictionary", record));
  const auto typeIt = record.find("type");
  if (typeIt == record.end()) return typeFailure(keyNotFoundError("type"));
  std::optional<MessageType> type;
  try {
    // The type must be an integer in the int64 range: 1.0 is accepted as 1, while 1.5, "1" or null
    // throw DecodingFailure.
    const auto raw = detail::exactSignedInteger(*typeIt, std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max());
    type = messageTypeFromRawValue(raw);
    if (!type) {
      // A type this client does not know: skip the record, keep the block.
      logger_->log(LogLevel::error, [&] {
        return "Getting messageType failed: Cannot initialize MessageType from invalid Int value " +
               std::to_string(raw) + " (record skipped)";
      });
      // An unknown type number yields a null pointer rather than an error, so the other records of
      // the block still arrive.
      return HubMessagePtr();
    }
  } catch (const DecodingFailure& failure) {
    return typeFailure(failure.error());
  }

  try {
    switch (*type) {
      case MessageType::Invocation: {
        std::string target;
        // record is dropped once this case returns, so the text of target can be moved out of it.
        takeKey(record, "target", target);
        std::optional<nlohmann::json> arguments;
        // A missing or null arguments member leaves arguments empty, which takeNextArgument
        // reports as no arguments; any other non-array value is a mismatch error.
        if (auto it = record.find("arguments"); it != record.end() && !it->is_null()) {
          if (!it->is_array()) detail::throwMismatch("Array", *it);
          arguments = std::move(*it);
        }
        return HubMessagePtr(std::make_shared<ClientInvocationMessage>(std::move(target), std::move(arguments)));
      }
      case MessageType::StreamItem: {
        std::string invocationId;
        // decodeKey copies here because the whole record is kept as container.
        decodeKey(record, "invocationId", invocationId);
        return HubMessagePtr(
            std::make_shared<StreamItemMessage>(std::move(invocationId), std::nullopt, std::move(record)));
      }
      case MessageType::Completion: {
        std::string invocationId;
        std::optional<std::string> error;
        decodeKey(record, "invocationId", invocationId);
        decodeKey(record, "error", error);
        // contains is true even for "result": null, so hasResult records presence, not a non-null
        // value.
        const bool hasResult = record.contains("result");
        return HubMessagePtr(std::make_shared<CompletionMessage>(std::move(invocationId), std::move(error), hasResult,
                                                                 std::move(record)));
      }
      case MessageType::Ping:
        // Ping carries no fields, so the shared instance stands for every Ping record.
        return HubMessagePtr(PingMessage::shared());
      case MessageType::Close: {
        std::optional<std::string> error;
        // takeKey is usable here because record is dropped once the CloseMessage is built.
        takeKey(record, "error", error);
        auto close = std::make_shared<CloseMessage>(std::move(error));
        close->setType(*type);
        return HubMessagePtr(std::move(close));
      }
      case MessageType::StreamInvocation:
      case MessageType::CancelInvocation:
        // The server may not start streams or cancel them: skip the record.
        logger_->log(LogLevel::error, [&] { return "Unsupported messageType: " + std::string(toString(*type)); });
        return HubMessagePtr();
    }
  } catch (const DecodingFailure& failure) {
    // Decoder errors and nlohmann-json exceptions raised while reading members both become
    // protocol violations.
    return HubError::protocolViolation(failure.error()).toError();
  } catch (const nlohmann::json::exception& e) {
    return HubError::protocolViolation(dataCorruptedError(e.what())).toError();
  }
  return HubMessagePtr();
}

// Writes the record text by hand. A Completion with invocationId "7" and no error gives
// {"type":N,"invocationId":"7"} followed by kRecordSeparator, where N is the Completion raw value.
// Any helper failure returns its error and discards the text built so far.
platform::Result<Data> JSONHubProtocol::writeMessage(const HubMessage& message) {
  Data out = "{\"type\":";
  // The type member comes first, which is what lets every later member open with a comma.
  out += std::to_string(static_cast<int>(message.type()));
  try {
    switch (message.type()) {
      case MessageType::Invocation: {
        const auto* m = as<ServerInvocationMessage>(message);
        if (!m) return unexpectedMessageType();
        appendInvocation(out, m->invocationId, m->target, m->arguments, m->streamIds);
        break;
      }
      case MessageType::StreamInvocation: {
        const auto* m = as<StreamInvocationMessage>(message);
        if (!m) return unexpectedMessageType();
        appendInvocation(out, m->invocationId, m->target, m->arguments, m->streamIds);
        break;
      }
      case MessageType::StreamItem: {
        const auto* m = as<StreamItemMessage>(message);
        if (!m) return unexpectedMessageType();
        // An outgoing StreamItem must carry an item; without one, nothing is written and an error
        // is returned.
        if (!m->item) return HubError::invalidOperation("Internal error - StreamItemMessage.item is nil.").toError();
        appendStringMember(out, "invocationId", m->invocationId);
        appendKey(out, "item");
        appendEncodable(out, *m->item);
        break;
      }
      case MessageType::Completion: {
        const auto* m = as<CompletionMessage>(message);
        if (!m) return unexpectedMessageType();
        appendStringMember(out, "invocationId", m->invocationId);
        // Only the error member is written, so a Completion written here never carries a result.
        if (m->error) appendStringMember(out, "error", *m->error);
        break;
      }
      case MessageType::CancelInvocation: {
        const auto* m = as<CancelInvocationMessage>(message);
        if (!m) return unexpectedMessageType();
        appendStringMember(out, "invocationId", m->invocationId);
        break;
      }
      case MessageType::Ping:
        // A Ping is written as the type member alone.
        break;
      case MessageType::Close:
        // Close records are parsed from the server, but writeMessage refuses to write one and
        // returns an error.
        return unexpectedMessageType();
    }
  } catch (const EncodeFailure& failure) {
    return failure.error;
  }
  out += '}';
  out += kRecordSeparator;
  return out;
}

}  // namespace hubclient
