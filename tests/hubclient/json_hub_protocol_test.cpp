/*
 * Tests JSONHubProtocol, which writes hub messages as JSON records each ended by a record
 * separator and splits incoming text back into messages. Writing is checked byte for byte per
 * message type, and encoding failures come back from writeMessage. Parsing is checked per type,
 * with arguments, items and results decoded lazily through strict decode functions. parseMessages
 * holds a trailing unterminated record across calls until it completes, resetInput drops it or it
 * outgrows kMaxPartialRecordBytes. Unknown or unsupported types are skipped with an error log,
 * while a malformed record fails the whole block; the fixture's RecordingLogger lets tests check
 * those log lines.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/hub_protocol.h"
#include "recording_logger.h"

namespace hubclient {
namespace {

using testing::RecordingLogger;

// Every written record ends with this single character, and parseMessages splits its input on it.
const std::string RS(1, kRecordSeparator);

// A user type for arguments, items and results, with both JSON directions defined so it can travel
// either way.
struct Point {
  int x = 0;
  std::string label;
};
void to_json(nlohmann::json& j, const Point& p) { j = nlohmann::json{{"x", p.x}, {"label", p.label}}; }
// decodeKey makes a missing or mistyped key fail with a coder error instead of leaving the field
// at its default, as StrictDecodingTest checks.
void from_json(const nlohmann::json& j, Point& p) {
  decodeKey(j, "x", p.x);
  decodeKey(j, "label", p.label);
}

struct Unwritable {};
// Encoding this always throws, so a test can see how writeMessage turns an encoder exception into
// an error.
void to_json(nlohmann::json&, const Unwritable&) { throw std::runtime_error("cannot write this"); }

class JSONHubProtocolTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  // The protocol logs into the fixture's logger, so tests can check what parsing reported.
  JSONHubProtocol protocol{log};

  std::string write(const HubMessage& message) {
    auto bytes = protocol.writeMessage(message);
    // On failure the error's description is printed and an empty string returned, so the following
    // comparison fails rather than the test crashing.
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : describeError(bytes.error()));
    return bytes.ok() ? bytes.value() : std::string();
  }

  std::vector<HubMessagePtr> parse(const std::string& input) {
    auto messages = protocol.parseMessages(input);
    EXPECT_TRUE(messages.ok()) << (messages.ok() ? "" : describeError(messages.error()));
    return messages.ok() ? messages.value() : std::vector<HubMessagePtr>();
  }

  template <class M>
  std::shared_ptr<M> parseOne(const std::string& record) {
    // The separator is appended so the record is complete; exactly one message must come out and
    // it must have type M, otherwise null is returned for the caller's ASSERT_TRUE to stop on.
    auto messages = parse(record + RS);
    EXPECT_EQ(messages.size(), 1u);
    if (messages.size() != 1) return nullptr;
    auto message = std::dynamic_pointer_cast<M>(messages[0]);
    EXPECT_TRUE(message) << record;
    return message;
  }
};

// The case of a HubError inside a platform error, or nothing.
std::optional<HubError> hubError(const platform::Error& error) { return HubError::fromError(error); }

TEST_F(JSONHubProtocolTest, NameVersionAndType) {
  EXPECT_EQ(protocol.name(), "json");
  EXPECT_EQ(protocol.version(), 1);
  EXPECT_EQ(protocol.type(), ProtocolType::Text);
  // Only the raw values 1 and 2 map to a protocol type; any other value gives nothing.
  EXPECT_EQ(protocolTypeFromRawValue(1), ProtocolType::Text);
  EXPECT_EQ(protocolTypeFromRawValue(2), ProtocolType::Binary);
  EXPECT_EQ(protocolTypeFromRawValue(3), std::nullopt);
}

TEST(MessageTypeTest, RawValuesAndNames) {
  const std::vector<std::pair<long long, const char*>> known = {
      {1, "Invocation"},       {2, "StreamItem"}, {3, "Completion"}, {4, "StreamInvocation"},
      {5, "CancelInvocation"}, {6, "Ping"},       {7, "Close"}};
  for (const auto& [raw, name] : known) {
    auto type = messageTypeFromRawValue(raw);
    ASSERT_TRUE(type) << raw;
    // A known type's raw value is its enum's integer value, and toString gives the name listed
    // beside it.
    EXPECT_EQ(static_cast<int>(*type), raw);
    EXPECT_EQ(toString(*type), name);
  }
  // Zero, negative values, values past the highest type and a value beyond the int range all give
  // nothing instead of being truncated into a known type.
  for (long long raw : {0LL, 8LL, -1LL, 1LL << 40}) EXPECT_FALSE(messageTypeFromRawValue(raw)) << raw;
}

// ---- writing ----

TEST_F(JSONHubProtocolTest, WritesEveryMessageTypeByteExact) {
  // The expected bytes fix the key order as type, target, invocationId, arguments, streamIds. A
  // missing invocation id or stream id list leaves out its key, while an empty list is written as
  // []. Point's keys come out sorted, label before x, and quotes inside a completion error are
  // escaped.
  struct Case {
    const char* what;
    std::shared_ptr<HubMessage> message;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"send: no id, empty stream ids",
       std::make_shared<ServerInvocationMessage>(std::nullopt, "Broadcast", std::vector<AnyEncodable>{42, "text"},
                                                 std::vector<std::string>{}),
       R"({"type":1,"target":"Broadcast","arguments":[42,"text"],"streamIds":[]})"},
      {"invoke: id, no stream id list",
       std::make_shared<ServerInvocationMessage>("1", "Echo", std::vector<AnyEncodable>{}, std::nullopt),
       R"({"type":1,"target":"Echo","invocationId":"1","arguments":[]})"},
      {"invoke with stream ids",
       std::make_shared<ServerInvocationMessage>("2", "Upload", std::vector<AnyEncodable>{Point{3, "p"}},
                                                 std::vector<std::string>{"a", "b"}),
       R"({"type":1,"target":"Upload","invocationId":"2","arguments":[{"label":"p","x":3}],"streamIds":["a","b"]})"},
      {"stream invocation",
       std::make_shared<StreamInvocationMessage>("7", "Counter", std::vector<AnyEncodable>{true, 2.5},
                                                 std::vector<std::string>{}),
       R"({"type":4,"target":"Counter","invocationId":"7","arguments":[true,2.5],"streamIds":[]})"},
      {"stream item", std::make_shared<StreamItemMessage>("3", std::vector<int>{1, 2}),
       R"({"type":2,"invocationId":"3","item":[1,2]})"},
      {"completion without error", std::make_shared<CompletionMessage>("5", std::nullopt),
       R"({"type":3,"invocationId":"5"})"},
      {"completion with error", std::make_shared<CompletionMessage>("5", "went \"wrong\""),
       R"({"type":3,"invocationId":"5","error":"went \"wrong\""})"},
      {"cancel invocation", std::make_shared<CancelInvocationMessage>("9"), R"({"type":5,"invocationId":"9"})"},
      {"ping", PingMessage::shared(), R"({"type":6})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write(*c.message), c.bytes + RS);
  }
}

TEST_F(JSONHubProtocolTest, ArgumentsAreEncodedWhenWrittenFromTheirOwnCopy) {
  // The argument vector holds its own copy, so changing text afterwards leaves "before" in the
  // output; an empty optional is written as null.
  std::string text = "before";
  std::vector<AnyEncodable> arguments{text, std::optional<int>(), std::map<std::string, int>{{"k", 1}}};
  text = "after";
  ServerInvocationMessage message(std::nullopt, "m", arguments, std::vector<std::string>{});
  EXPECT_EQ(write(message), R"({"type":1,"target":"m","arguments":["before",null,{"k":1}],"streamIds":[]})" + RS);
}

TEST_F(JSONHubProtocolTest, WriteFailures) {
  // Each refusal is an invalidOperation HubError whose message the test compares exactly.
  auto expectInvalidOperation = [&](const HubMessage& message, const std::string& text) {
    auto bytes = protocol.writeMessage(message);
    ASSERT_FALSE(bytes.ok());
    auto error = hubError(bytes.error());
    ASSERT_TRUE(error && error->get<HubError::InvalidOperation>()) << describeError(bytes.error());
    EXPECT_EQ(error->get<HubError::InvalidOperation>()->message, text);
  };
  // Close is received only and has no writer.
  expectInvalidOperation(CloseMessage(std::nullopt), "Unexpected MessageType.");
  // A received stream item has a container but nothing to write.
  expectInvalidOperation(StreamItemMessage("1", std::nullopt, nlohmann::json::object()),
                         "Internal error - StreamItemMessage.item is nil.");
  // A received invocation is no invocation this client can send.
  expectInvalidOperation(ClientInvocationMessage("m", std::nullopt), "Unexpected MessageType.");
}

TEST_F(JSONHubProtocolTest, EncodingFailuresSurfaceWhenTheMessageIsWritten) {
  // None of these values has a JSON form. Each failure comes back unwrapped, as the encoder's
  // invalid value error in the Cocoa domain, not as a HubError.
  struct Case {
    const char* what;
    AnyEncodable argument;
  };
  const std::vector<Case> cases = {
      {"not a number", std::numeric_limits<double>::quiet_NaN()},
      {"infinity inside an array", std::vector<double>{1.0, std::numeric_limits<double>::infinity()}},
      {"text that is not UTF-8", std::string("\xff\xfe")},
      {"a to_json that throws", Unwritable{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerInvocationMessage message("1", "m", {c.argument}, std::nullopt);
    auto bytes = protocol.writeMessage(message);
    ASSERT_FALSE(bytes.ok());
    EXPECT_FALSE(hubError(bytes.error())) << "an encoder error is passed through as it is";
    EXPECT_EQ(bytes.error().domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(bytes.error().code(), kCoderInvalidValueError);
  }
  // A stream item's value goes through the same encoder, so infinity fails there as well.
  StreamItemMessage item("4", std::numeric_limits<double>::infinity());
  EXPECT_FALSE(protocol.writeMessage(item).ok());
}

TEST_F(JSONHubProtocolTest, MessagesThatTravelBothWaysReadBackAsWritten) {
  // A written item becomes a parsed item whose value is read back through getItem from the parsed
  // JSON.
  auto item = parse(write(StreamItemMessage("11", Point{4, "both ways"})));
  ASSERT_EQ(item.size(), 1u);
  auto readItem = std::dynamic_pointer_cast<StreamItemMessage>(item[0]);
  ASSERT_TRUE(readItem);
  EXPECT_EQ(readItem->invocationId, "11");
  auto point = readItem->getItem<Point>();
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(point.value().x, 4);
  EXPECT_EQ(point.value().label, "both ways");

  auto completion = parse(write(CompletionMessage("12", "failed: \u00e9\n")));
  ASSERT_EQ(completion.size(), 1u);
  auto readCompletion = std::dynamic_pointer_cast<CompletionMessage>(completion[0]);
  ASSERT_TRUE(readCompletion);
  EXPECT_EQ(readCompletion->invocationId, "12");
  EXPECT_EQ(readCompletion->error, std::optional<std::string>("failed: \u00e9\n"));
  // A completion with an error carries no result after parsing.
  EXPECT_FALSE(readCompletion->hasResult);

  auto ping = parse(write(*PingMessage::shared()));
  ASSERT_EQ(ping.size(), 1u);
  // Parsing a ping gives the shared instance again, so pointer equality holds.
  EXPECT_EQ(ping[0], PingMessage::shared());
}

// ---- parsing ----

TEST_F(JSONHubProtocolTest, PingRecordsYieldTheSharedPing) {
  // Two separators in a row make an empty record, which yields no message.
  auto messages = parse(R"({"type":6})" + RS);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], PingMessage::shared());
  messages = parse(R"({"type":6})" + RS + RS);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], PingMessage::shared());
  EXPECT_EQ(messages[0]->type(), MessageType::Ping);
}

TEST_F(JSONHubProtocolTest, ParsesAnInvocationAndReadsItsArgumentsInOrder) {
  auto message = parseOne<ClientInvocationMessage>(
      R"({"type":1,"invocationId":"12","target":"onFileChangeNotification","arguments":[[{"x":1,"label":"a"}],7,"s"]})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type(), MessageType::Invocation);
  EXPECT_EQ(message->target(), "onFileChangeNotification");
  // hasMoreArgs turns false only once the last argument has been read.
  EXPECT_TRUE(message->hasMoreArgs());
  auto points = message->getArgument<std::vector<Point>>();
  ASSERT_TRUE(points.ok());
  ASSERT_EQ(points.value().size(), 1u);
  EXPECT_EQ(points.value()[0].x, 1);
  EXPECT_EQ(points.value()[0].label, "a");
  auto number = message->getArgument<long long>();
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(number.value(), 7);
  auto text = message->getArgument<std::string>();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "s");
  EXPECT_FALSE(message->hasMoreArgs());
  auto pastEnd = message->getArgument<int>();
  ASSERT_FALSE(pastEnd.ok());
  // Reading past the end passes the decoder's value-not-found error through, not a HubError.
  EXPECT_FALSE(hubError(pastEnd.error()));
  EXPECT_EQ(pastEnd.error().code(), kCoderValueNotFoundError);
}

TEST_F(JSONHubProtocolTest, ArgumentReadingFailures) {
  // No "arguments" (or null): a HubError, the decoder is not used.
  for (const std::string record : {R"({"type":1,"target":"m"})", R"({"type":1,"target":"m","arguments":null})"}) {
    auto message = parseOne<ClientInvocationMessage>(record);
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->hasMoreArgs());
    auto argument = message->getArgument<int>();
    ASSERT_FALSE(argument.ok());
    auto error = hubError(argument.error());
    ASSERT_TRUE(error && error->get<HubError::InvalidOperation>());
    EXPECT_EQ(error->get<HubError::InvalidOperation>()->message, "No arguments exist.");
  }
  // An empty array: the decoder's end-of-array error.
  auto empty = parseOne<ClientInvocationMessage>(R"({"type":1,"target":"m","arguments":[]})");
  ASSERT_TRUE(empty);
  // An empty array is different: the decoder runs and reports value-not-found, unwrapped.
  auto none = empty->getArgument<int>();
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(hubError(none.error()));
  EXPECT_EQ(none.error().code(), kCoderValueNotFoundError);
  // A wrong type: the decoder's error, unchanged.
  auto wrong = parseOne<ClientInvocationMessage>(R"({"type":1,"target":"m","arguments":["7", 1.5]})");
  ASSERT_TRUE(wrong);
  // A string where an int is asked for fails as corrupt data, passed through unchanged.
  auto asInt = wrong->getArgument<int>();
  ASSERT_FALSE(asInt.ok());
  EXPECT_FALSE(hubError(asInt.error()));
  EXPECT_EQ(asInt.error().code(), kCoderReadCorruptError);
  // The second read also fails as corrupt data.
  auto fraction = wrong->getArgument<int>();
  ASSERT_FALSE(fraction.ok());
  EXPECT_EQ(fraction.error().code(), kCoderReadCorruptError);
}

TEST_F(JSONHubProtocolTest, ParsesStreamItemsAndReadsTheirItem) {
  auto message = parseOne<StreamItemMessage>(R"({"type":2,"invocationId":"4","item":{"x":5,"label":"q"}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->invocationId, "4");
  // A parsed item keeps its raw JSON for getItem; the item field, used when writing, stays empty.
  EXPECT_FALSE(message->item.has_value());
  auto item = message->getItem<Point>();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value().x, 5);

  // Unlike getArgument, getItem wraps the decoder's error in a serializationError, keeping it as
  // the underlying error.
  auto wrong = message->getItem<std::string>();
  ASSERT_FALSE(wrong.ok());
  auto error = hubError(wrong.error());
  ASSERT_TRUE(error && error->get<HubError::SerializationError>());
  ASSERT_TRUE(error->get<HubError::SerializationError>()->underlyingError);
  EXPECT_EQ(error->get<HubError::SerializationError>()->underlyingError->code(), kCoderReadCorruptError);

  auto missing = parseOne<StreamItemMessage>(R"({"type":2,"invocationId":"4"})");
  ASSERT_TRUE(missing);
  auto noItem = missing->getItem<int>();
  ASSERT_FALSE(noItem.ok());
  // A missing item key is also a serializationError.
  ASSERT_TRUE(hubError(noItem.error()) && hubError(noItem.error())->is<HubError::SerializationError>());

  // An item built for sending has no parsed JSON to read, so getItem gives invalidOperation.
  StreamItemMessage built("4", 1);
  auto unreadable = built.getItem<int>();
  ASSERT_FALSE(unreadable.ok());
  auto internal = hubError(unreadable.error());
  ASSERT_TRUE(internal && internal->get<HubError::InvalidOperation>());
  EXPECT_EQ(internal->get<HubError::InvalidOperation>()->message, "Internal error - StreamItemMessage.container is nil.");
}

TEST_F(JSONHubProtocolTest, ParsesCompletionsWithAndWithoutResult) {
  auto withResult = parseOne<CompletionMessage>(R"({"type":3,"invocationId":"8","result":{"x":2,"label":"r"}})");
  ASSERT_TRUE(withResult);
  EXPECT_EQ(withResult->invocationId, "8");
  EXPECT_FALSE(withResult->error);
  // hasResult tells whether the result key was present at all.
  EXPECT_TRUE(withResult->hasResult);
  auto result = withResult->getResult<Point>();
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value());
  EXPECT_EQ(result.value()->label, "r");
  // DecodableVoid accepts any JSON, which lets a caller confirm completion while ignoring the
  // result.
  auto ignored = withResult->getResult<DecodableVoid>();
  EXPECT_TRUE(ignored.ok());

  auto nullResult = parseOne<CompletionMessage>(R"({"type":3,"invocationId":"8","result":null})");
  ASSERT_TRUE(nullResult);
  EXPECT_TRUE(nullResult->hasResult);
  // A null result read as an optional gives a present value that is itself empty, while reading it
  // as int fails as a serializationError.
  auto asOptional = nullResult->getResult<std::optional<int>>();
  ASSERT_TRUE(asOptional.ok());
  ASSERT_TRUE(asOptional.value().has_value());
  EXPECT_FALSE(asOptional.value()->has_value());
  auto asInt = nullResult->getResult<int>();
  ASSERT_FALSE(asInt.ok());
  EXPECT_TRUE(hubError(asInt.error())->is<HubError::SerializationError>());

  auto noResult = parseOne<CompletionMessage>(R"({"type":3,"invocationId":"8"})");
  ASSERT_TRUE(noResult);
  EXPECT_FALSE(noResult->hasResult);
  // No result: no value, even for a type that could never decode.
  auto nothing = noResult->getResult<Point>();
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing.value().has_value());

  auto failed = parseOne<CompletionMessage>(R"({"type":3,"invocationId":"8","error":"Boom"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, std::optional<std::string>("Boom"));
  // A null error counts as no error.
  auto nullError = parseOne<CompletionMessage>(R"({"type":3,"invocationId":"8","error":null})");
  ASSERT_TRUE(nullError);
  EXPECT_FALSE(nullError->error);

  // A completion built locally has no parsed JSON, so getResult gives invalidOperation.
  CompletionMessage built("1", std::nullopt);
  auto unreadable = built.getResult<int>();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(hubError(unreadable.error())->get<HubError::InvalidOperation>()->message,
            "Internal error - CompletionMessage.container is nil.");
}

TEST_F(JSONHubProtocolTest, ParsesCloseWithErrorIgnoringOtherKeys) {
  // Keys other than error, such as allowReconnect, do not make the record fail.
  auto close = parseOne<CloseMessage>(R"({"type":7,"error":"Server is shutting down","allowReconnect":true})");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type(), MessageType::Close);
  EXPECT_EQ(close->error, std::optional<std::string>("Server is shutting down"));
  auto plain = parseOne<CloseMessage>(R"({"type":7})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->error);
}

TEST_F(JSONHubProtocolTest, AnIntegralFloatTypeIsAccepted) {
  // A whole-valued float is accepted as the type; 1.5 is rejected, as
  // AMalformedRecordFailsTheWholeBlock shows.
  auto messages = parse(R"({"type":6.0})" + RS);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], PingMessage::shared());
}

// ---- record separators ----

TEST_F(JSONHubProtocolTest, SeveralRecordsInOneBlockArriveInOrder) {
  // A leading separator and doubled separators make empty records, which are skipped; the logged
  // count covers only the three real records.
  const std::string block = RS + R"({"type":1,"target":"a"})" + RS + RS + R"({"type":6})" + RS +
                            R"({"type":3,"invocationId":"1"})" + RS;
  auto messages = parse(block);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]->type(), MessageType::Invocation);
  EXPECT_EQ(messages[1]->type(), MessageType::Ping);
  EXPECT_EQ(messages[2]->type(), MessageType::Completion);
  EXPECT_TRUE(log->has(LogLevel::debug, "Payload contains 3 message(s)"));
  // The block ends with a separator, so nothing is held and no partial warning appears.
  EXPECT_FALSE(log->has(LogLevel::warning, "Partial message received."));
}

TEST_F(JSONHubProtocolTest, EmptyInputYieldsNothing) {
  EXPECT_TRUE(parse("").empty());
  // Even empty input logs its count of zero.
  EXPECT_TRUE(log->has(LogLevel::debug, "Payload contains 0 message(s)"));
  EXPECT_TRUE(parse(RS + RS).empty());
}

TEST_F(JSONHubProtocolTest, TrailingPartialRecordIsKeptForTheNextBlock) {
  // The text after the last separator is held and warned about; the count covers only the complete
  // ping.
  auto first = parse(R"({"type":6})" + RS + R"({"type":1,"tar)");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], PingMessage::shared());
  EXPECT_TRUE(log->has(LogLevel::warning, "Partial message received. Here be dragons..."));
  EXPECT_TRUE(log->has(LogLevel::debug, "Payload contains 1 message(s)"));

  // A middle piece without any separator only grows the held record.
  EXPECT_TRUE(parse(R"(get":"onFolder)").empty());

  // The held text, the middle piece and this start join into one record naming
  // onFolderChangeNotification.
  auto rest = parse(R"(ChangeNotification","arguments":[1]})" + RS + R"({"type":6})" + RS);
  ASSERT_EQ(rest.size(), 2u);
  auto invocation = std::dynamic_pointer_cast<ClientInvocationMessage>(rest[0]);
  ASSERT_TRUE(invocation);
  EXPECT_EQ(invocation->target(), "onFolderChangeNotification");
  EXPECT_EQ(rest[1], PingMessage::shared());

  // Nothing is held any more.
  auto after = parse(R"({"type":6})" + RS);
  EXPECT_EQ(after.size(), 1u);
}

TEST_F(JSONHubProtocolTest, ResetInputForgetsTheHeldRecord) {
  EXPECT_TRUE(parse(R"({"type":1,"target":"old)").empty());
  // resetInput discards the held "old" text, so the ping is not appended to it and parses on its
  // own.
  protocol.resetInput();
  auto messages = parse(R"({"type":6})" + RS);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], PingMessage::shared());
}

TEST_F(JSONHubProtocolTest, AnOversizedPartialRecordFailsInsteadOfGrowingWithoutBound) {
  const std::string huge(JSONHubProtocol::kMaxPartialRecordBytes, 'x');
  // The held record is 20 prefix bytes plus the limit minus 100, so 80 below the limit; adding 200
  // more bytes passes it by 120.
  EXPECT_TRUE(parse("{\"type\":1,\"target\":\"" + huge.substr(0, huge.size() - 100)).empty());
  auto overflow = protocol.parseMessages(huge.substr(0, 200));
  ASSERT_FALSE(overflow.ok());
  // Overflow fails with protocolViolation instead of holding more.
  EXPECT_TRUE(hubError(overflow.error())->is<HubError::ProtocolViolation>());
  // The held bytes were dropped: the next record is read on its own.
  auto messages = parse(R"({"type":6})" + RS);
  EXPECT_EQ(messages.size(), 1u);
}

// ---- unknown, unsupported and malformed records ----

TEST_F(JSONHubProtocolTest, UnknownAndUnsupportedTypesAreSkippedWithoutLosingTheBlock) {
  // Types 9 and 0 are unknown and logged as such; StreamInvocation and CancelInvocation are known
  // but not accepted from the server. All four are skipped, while the ping and the completion
  // around them still arrive.
  const std::string block = R"({"type":6})" + RS + R"({"type":9})" + RS + R"({"type":4,"invocationId":"1","target":"s"})" +
                            RS + R"({"type":5,"invocationId":"1"})" + RS + R"({"type":0})" + RS +
                            R"({"type":3,"invocationId":"2"})" + RS;
  auto messages = parse(block);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->type(), MessageType::Ping);
  EXPECT_EQ(messages[1]->type(), MessageType::Completion);
  EXPECT_TRUE(log->has(LogLevel::error, "Getting messageType failed: "));
  EXPECT_TRUE(log->has(LogLevel::error, "Unsupported messageType: StreamInvocation"));
  EXPECT_TRUE(log->has(LogLevel::error, "Unsupported messageType: CancelInvocation"));
}

TEST_F(JSONHubProtocolTest, AMalformedRecordFailsTheWholeBlock) {
  struct Case {
    const char* record;
    bool typeLogged;  // whether "Getting messageType failed: " is logged
  };
  // typeLogged is true where the type itself cannot be read (the record is no object, the type is
  // missing, not a number or not whole) and false where a field of a known type is missing or has
  // the wrong kind.
  const std::vector<Case> cases = {
      {R"(not json)", true},
      {R"([1,2])", true},
      {R"("text")", true},
      {R"({"target":"m"})", true},
      {R"({"type":"1"})", true},
      {R"({"type":1.5})", true},
      {R"({"type":null})", true},
      {R"({"type":true})", true},
      {R"({"type":1})", false},                                   // no target
      {R"({"type":1,"target":7})", false},                        // target not text
      {R"({"type":1,"target":"m","arguments":{}})", false},       // arguments not an array
      {R"({"type":2,"item":1})", false},                          // no invocation id
      {R"({"type":3,"invocationId":8})", false},                  // id not text
      {R"({"type":3,"invocationId":"8","error":1})", false},      // error not text
      {R"({"type":7,"error":false})", false},                     // close error not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    log->clear();
    // Valid pings before and after show that one bad record fails the whole block: no message
    // comes back, only a protocolViolation with the decoder's error underneath.
    auto result = protocol.parseMessages(R"({"type":6})" + RS + c.record + RS + R"({"type":6})" + RS);
    ASSERT_FALSE(result.ok());
    auto error = hubError(result.error());
    ASSERT_TRUE(error && error->get<HubError::ProtocolViolation>()) << describeError(result.error());
    EXPECT_TRUE(error->get<HubError::ProtocolViolation>()->underlyingError);
    EXPECT_EQ(log->has(LogLevel::error, "Getting messageType failed: "), c.typeLogged);
  }
}

TEST_F(JSONHubProtocolTest, LogsEachReceivedRecord) {
  // The second record is no JSON, so the block fails, but both are logged.
  EXPECT_FALSE(protocol.parseMessages(R"({"type":6})" + RS + "\xff" + RS).ok());
  EXPECT_TRUE(log->has(LogLevel::debug, R"(Message received: {"type":6})"));
  EXPECT_TRUE(log->has(LogLevel::debug, "Message received: (empty)"));
}

// ---- strict decoding ----

TEST(StrictDecodingTest, NumbersTextAndNull) {
  using nlohmann::json;
  EXPECT_EQ(decode<int>(json(7)).value(), 7);
  // A whole-valued double is accepted as int; a fraction, a bool, a string and null are rejected,
  // and null fails as value-not-found.
  EXPECT_EQ(decode<int>(json(7.0)).value(), 7);
  EXPECT_FALSE(decode<int>(json(7.5)).ok());
  EXPECT_FALSE(decode<int>(json(true)).ok());
  EXPECT_FALSE(decode<int>(json("7")).ok());
  EXPECT_FALSE(decode<int>(json(nullptr)).ok());
  EXPECT_EQ(decode<int>(json(nullptr)).error().code(), kCoderValueNotFoundError);
  // Values outside the target type's range fail instead of wrapping: 300 into int8, -1 into
  // unsigned, 1e19 and the largest uint64 into int64.
  EXPECT_FALSE(decode<std::int8_t>(json(300)).ok());
  EXPECT_FALSE(decode<unsigned>(json(-1)).ok());
  EXPECT_FALSE(decode<std::int64_t>(json(1e19)).ok());
  // -2^53 is a whole double within int64 range, so it converts exactly.
  EXPECT_EQ(decode<std::int64_t>(json(-9007199254740992.0)).value(), -9007199254740992LL);
  EXPECT_EQ(decode<std::uint64_t>(json(18446744073709551615ULL)).value(), 18446744073709551615ULL);
  EXPECT_FALSE(decode<std::int64_t>(json(18446744073709551615ULL)).ok());
  EXPECT_DOUBLE_EQ(decode<double>(json(3)).value(), 3.0);
  EXPECT_FALSE(decode<double>(json("3")).ok());
  EXPECT_FALSE(decode<bool>(json(1)).ok());
  EXPECT_FALSE(decode<std::string>(json(1)).ok());
  EXPECT_EQ(decode<std::optional<int>>(json(nullptr)).value(), std::nullopt);
  EXPECT_FALSE(decode<std::vector<int>>(json::parse(R"([1,"a"])")).ok());
  EXPECT_EQ((decode<std::map<std::string, int>>(json::parse(R"({"a":1})")).value()),
            (std::map<std::string, int>{{"a", 1}}));
  // DecodableVoid succeeds whatever the JSON holds.
  EXPECT_TRUE(decode<DecodableVoid>(json::parse(R"({"anything":[1]})")).ok());
}

TEST(StrictDecodingTest, OwnTypesFailOnMissingOrMistypedKeys) {
  using nlohmann::json;
  // Extra keys are ignored; a missing label gives value-not-found, a fractional x fails, and an
  // array is no Point.
  EXPECT_TRUE(decode<Point>(json::parse(R"({"x":1,"label":"a","extra":0})")).ok());
  auto missing = decode<Point>(json::parse(R"({"x":1})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), kCoderValueNotFoundError);
  EXPECT_FALSE(decode<Point>(json::parse(R"({"x":1.5,"label":"a"})")).ok());
  EXPECT_FALSE(decode<Point>(json::parse(R"([1])")).ok());
}

}  // namespace
}  // namespace hubclient
