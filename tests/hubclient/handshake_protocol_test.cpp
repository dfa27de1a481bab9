/*
 * Tests the handshake's two halves. createHandshakeRequest must write a JSON object with the
 * protocol's name and version, ended by the record separator. parseHandshakeResponse must split
 * its input at the first separator, returning what follows as the remainder and at most one error.
 * An empty object means success, and an object with only a string "error" key gives a
 * HandshakeError carrying that text. Any other JSON shape gives "Invalid handshake response.", a
 * missing separator gives a partial-response error, and unreadable text gives the JSON reader's
 * own error instead of a HubError.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/handshake_protocol.h"

namespace hubclient {
namespace {

// The record separator as a string, so expected messages can end with it by concatenation.
const std::string RS(1, kRecordSeparator);

// A protocol stub that lets the request tests use any name and version; its parsing and writing
// return empty results.
class NamedProtocol : public HubProtocol {
 public:
  NamedProtocol(std::string name, int version) : name_(std::move(name)), version_(version) {}
  const std::string& name() const override { return name_; }
  int version() const override { return version_; }
  ProtocolType type() const override { return ProtocolType::Binary; }
  platform::Result<std::vector<HubMessagePtr>> parseMessages(std::string_view) override {
    return std::vector<HubMessagePtr>();
  }
  platform::Result<Data> writeMessage(const HubMessage&) override { return Data(); }

 private:
  std::string name_;
  int version_;
};

TEST(HandshakeRequestTest, JsonProtocolRequestBytes) {
  JSONHubProtocol json(std::make_shared<NullLogger>());
  const std::string request = HandshakeProtocol::createHandshakeRequest(json);
  EXPECT_EQ(request, "{\"protocol\": \"json\", \"version\": 1}" + RS);
  // 34 characters of JSON text plus the single separator byte give 35.
  EXPECT_EQ(request.size(), 35u);
}

TEST(HandshakeRequestTest, NamesAnyProtocolAndVersion) {
  EXPECT_EQ(HandshakeProtocol::createHandshakeRequest(NamedProtocol("messagepack", 12)),
            "{\"protocol\": \"messagepack\", \"version\": 12}" + RS);
}

TEST(HandshakeResponseTest, AcceptedAndRejectedResponses) {
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> handshakeError;  // nothing: success
    // The bytes after the first separator, expected back unchanged whether or not the handshake
    // failed.
    std::string remainder;
  };
  const std::string ping = R"({"type":6})" + RS;
  const std::vector<Case> cases = {
      {"empty object", "{}" + RS, std::nullopt, ""},
      {"empty object with spaces, then a ping", " { } " + RS + ping, std::nullopt, ping},
      {"server error text", R"({"error":"Requested protocol 'json' is not available."})" + RS,
       "Requested protocol 'json' is not available.", ""},
      {"empty error text", R"({"error":""})" + RS, "", ""},
      {"error that is a number", R"({"error":1})" + RS + ping, "Invalid handshake response.", ping},
      {"error beside another key", R"({"error":"x","minorVersion":1})" + RS, "Invalid handshake response.", ""},
      {"one other key", R"({"type":6})" + RS, "Invalid handshake response.", ""},
      {"array", "[]" + RS, "Invalid handshake response.", ""},
      {"no separator", "{}", "Received partial handshake response.", "{}"},
      {"nothing at all", "", "Received partial handshake response.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = HandshakeProtocol::parseHandshakeResponse(c.input);
    EXPECT_EQ(response.remainder, c.remainder);
    if (!c.handshakeError) {
      // gtest builds this message only when the expectation fails, which is exactly when an error
      // is present to dereference.
      EXPECT_FALSE(response.error) << describeError(*response.error);
      continue;
    }
    ASSERT_TRUE(response.error);
    auto error = HubError::fromError(*response.error);
    // fromError gives nothing for errors that did not come from the hub, so both checks must pass
    // before reading the message.
    ASSERT_TRUE(error && error->get<HubError::HandshakeError>()) << describeError(*response.error);
    EXPECT_EQ(error->get<HubError::HandshakeError>()->message, *c.handshakeError);
  }
}

TEST(HandshakeResponseTest, TextThatIsNotJsonGivesTheReadersOwnError) {
  // Even "1" and a quoted string, though valid JSON scalars, are expected to fail with the
  // reader's corrupt-data code here.
  for (const std::string body : {"{not json", "1", "\"text\"", ""}) {
    SCOPED_TRACE(body);
    auto response = HandshakeProtocol::parseHandshakeResponse(body + RS + "rest");
    ASSERT_TRUE(response.error);
    EXPECT_FALSE(HubError::fromError(*response.error));
    EXPECT_EQ(response.error->domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(response.error->code(), kJSONReadCorruptError);
    EXPECT_EQ(response.remainder, "rest");
  }
}

TEST(HandshakeResponseTest, PartialResponseComesBackByteForByte) {
  // A trailing 0xff byte shows the partial input is returned as raw bytes, not decoded or trimmed.
  const std::string partial = "{\"err\xff";
  auto response = HandshakeProtocol::parseHandshakeResponse(partial);
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.remainder, partial);
}

}  // namespace
}  // namespace hubclient
