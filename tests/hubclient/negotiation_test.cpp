/*
 * Tests NegotiationPayloadParser::parse, which turns an optional negotiate reply body into either
 * a Redirection (url and accessToken) or a NegotiationResponse (connection id, version, optional
 * token, transports). It also tests negotiationPayloadForLog, which renders a reply for logging
 * with its tokens left out. rejection reduces a parse result to its InvalidNegotiationResponse
 * message, so the table of malformed replies is checked text by text. The cases show that a reply
 * holding a url key is taken as a redirect, even when it also carries a connectionId.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/negotiation.h"

namespace hubclient {
namespace {

// Three outcomes are kept apart: "(accepted)", "(other error)" with a description, and the
// InvalidNegotiationResponse message. A row expecting a message therefore fails visibly when
// parsing succeeds or fails in some other way.
std::string rejection(const std::optional<Data>& payload) {
  auto parsed = NegotiationPayloadParser::parse(payload);
  if (parsed.ok()) return "(accepted)";
  auto error = HubError::fromError(parsed.error());
  if (!error || !error->get<HubError::InvalidNegotiationResponse>()) return "(other error) " + describeError(parsed.error());
  return error->get<HubError::InvalidNegotiationResponse>()->message;
}

// Each row expects exactly one message. The last row shows that transports are checked in order
// and the first bad one decides the error, so the unknown "Nope" after an empty format list is
// never reported.
TEST(NegotiationPayloadParserTest, RejectsEveryMalformedReplyWithItsMessage) {
  // A well-formed WebSockets entry spliced into rows, so the reported failure comes from the
  // element after it.
  const std::string ws = R"({"transport":"WebSockets","transferFormats":["Text"]})";
  struct Case {
    std::optional<std::string> payload;
    std::string message;
  };
  // Unreadable text, the empty string and a bare JSON string share one format message with
  // typographic apostrophes, while arrays get "not a JSON object". For redirects, url must be a
  // string (null counts as missing) and a valid URL, quoted in the message. For descriptions,
  // connectionId must be a string. negotiateVersion, when present, must be an integer. At version
  // 1, connectionToken must be a string. availableTransports must be an array of objects with a
  // case-exact transport name and a non-empty transferFormats array of "Text" or "Binary".
  const std::vector<Case> cases = {
      {std::nullopt, "negotiation payload is nil"},
      {"{not json", "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
      {"", "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
      {"\"text\"", "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
      {"[]", "negotiation response is not a JSON object"},
      {R"([{"connectionId":"a"}])", "negotiation response is not a JSON object"},
      // redirects
      {R"({"url":1,"accessToken":"t"})", "url property not found or invalid"},
      {R"({"url":null,"accessToken":"t"})", "url property not found or invalid"},
      {R"({"url":"http://hub host/","accessToken":"t"})", "invalid url 'http://hub host/'"},
      {R"({"url":"","accessToken":"t"})", "invalid url ''"},
      {R"({"url":"https://h/%zz","accessToken":"t"})", "invalid url 'https://h/%zz'"},
      {R"({"url":"x"})", "accessToken property not found or invalid"},
      {R"({"url":"https://h/hub","accessToken":7})", "accessToken property not found or invalid"},
      // connection descriptions
      {"{}", "connectionId property not found or invalid"},
      {R"({"connectionId":1,"availableTransports":[]})", "connectionId property not found or invalid"},
      {R"({"negotiateVersion":"1","connectionId":"a","availableTransports":[]})",
       "negotiateVersion property not found or invalid"},
      {R"({"negotiateVersion":1.5,"connectionId":"a","connectionToken":"t","availableTransports":[]})",
       "negotiateVersion property not found or invalid"},
      {R"({"negotiateVersion":true,"connectionId":"a","connectionToken":"t","availableTransports":[]})",
       "negotiateVersion property not found or invalid"},
      {R"({"connectionId":"a","negotiateVersion":1,"availableTransports":[]})",
       "connectionToken property not found or invalid"},
      {R"({"connectionId":"a","negotiateVersion":1,"connectionToken":null,"availableTransports":[]})",
       "connectionToken property not found or invalid"},
      {R"({"connectionId":"a"})", "availableTransports property not found or invalid"},
      {R"({"connectionId":"a","availableTransports":{}})", "availableTransports property not found or invalid"},
      {R"({"connectionId":"a","availableTransports":[)" + ws + R"(,"LongPolling"]})",
       "availableTransports property not found or invalid"},
      {R"({"connectionId":"a","availableTransports":[{"transferFormats":["Text"]}]})",
       "transport property not found or invalid"},
      {R"({"connectionId":"a","availableTransports":[{"transport":"websockets","transferFormats":["Text"]}]})",
       "transport property not found or invalid"},
      {R"({"connectionId":"a","availableTransports":[{"transport":"WebSockets"}]})",
       "transferFormats property not found or invalid"},
      {R"({"connectionId":"a","availableTransports":[{"transport":"WebSockets","transferFormats":["Text",1]}]})",
       "transferFormats property not found or invalid"},
      {R"({"connectionId":"a","availableTransports":[{"transport":"WebSockets","transferFormats":["text"]}]})",
       "invalid transfer format 'text'"},
      {R"({"connectionId":"a","availableTransports":[{"transport":"WebSockets","transferFormats":[]}]})",
       "empty list of transfer formats"},
      // the first bad element ends the parse
      {R"({"connectionId":"a","availableTransports":[)" + ws +
           R"(,{"transport":"LongPolling","transferFormats":[]},{"transport":"Nope","transferFormats":["Text"]}]})",
       "empty list of transfer formats"},
  };
  // The trace shows each row's payload, or "(nil)" for the absent one, so a failing row is easy to
  // find.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or("(nil)"));
    EXPECT_EQ(rejection(c.payload), c.message);
  }
}

TEST(NegotiationPayloadParserTest, ReadsAVersionOneDescription) {
  auto parsed = NegotiationPayloadParser::parse(Data(
      R"({"connectionId":"a","negotiateVersion":1,"connectionToken":"t","availableTransports":[{"transport":"WebSockets","transferFormats":["Text","Binary"]}]})"));
  ASSERT_TRUE(parsed.ok()) << describeError(parsed.error());
  // parse returns a shared pointer to a common base; the concrete type tells a description from a
  // redirect.
  auto response = std::dynamic_pointer_cast<NegotiationResponse>(parsed.value());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->connectionId, "a");
  EXPECT_EQ(response->version, 1);
  EXPECT_EQ(response->connectionToken, std::optional<std::string>("t"));
  ASSERT_EQ(response->availableTransports.size(), 1u);
  EXPECT_EQ(response->availableTransports[0].transportType, TransportType::webSockets);
  EXPECT_EQ(response->availableTransports[0].transferFormats,
            (std::vector<TransferFormat>{TransferFormat::text, TransferFormat::binary}));
}

TEST(NegotiationPayloadParserTest, ReadsVersionZeroDescriptions) {
  struct Case {
    const char* payload;
    std::size_t transports;
  };
  // A missing or null negotiateVersion counts as 0, and 0.0 is accepted as 0 although 1.5 is
  // refused. Below version 1 connectionToken is not read, so even a number there passes, and an
  // unknown key such as "extra" is ignored.
  const std::vector<Case> cases = {
      {R"({"connectionId":"a","availableTransports":[]})", 0},
      {R"({"connectionId":"a","negotiateVersion":null,"availableTransports":[]})", 0},
      // A token is not read below version 1.
      {R"({"connectionId":"a","negotiateVersion":0,"connectionToken":"t","availableTransports":[]})", 0},
      {R"({"connectionId":"a","negotiateVersion":0.0,"connectionToken":5,"extra":[1],"availableTransports":[{"transport":"ServerSentEvents","transferFormats":["Text"]},{"transport":"LongPolling","transferFormats":["Binary"]}]})",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto parsed = NegotiationPayloadParser::parse(Data(c.payload));
    ASSERT_TRUE(parsed.ok()) << describeError(parsed.error());
    auto response = std::dynamic_pointer_cast<NegotiationResponse>(parsed.value());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->version, 0);
    EXPECT_FALSE(response->connectionToken);
    EXPECT_EQ(response->availableTransports.size(), c.transports);
  }
  // Re-parses the last row to inspect its transports. The loop above already showed it parses, so
  // value() is used without a check.
  auto mixed = NegotiationPayloadParser::parse(Data(std::string(cases[3].payload)));
  auto response = std::dynamic_pointer_cast<NegotiationResponse>(mixed.value());
  // The ServerSentEvents entry is compared by its raw enum value 2.
  EXPECT_EQ(response->availableTransports[0].transportType, TransportType(2));
  EXPECT_EQ(response->availableTransports[1].transportType, TransportType::longPolling);
  EXPECT_EQ(response->availableTransports[1].transferFormats, std::vector<TransferFormat>{TransferFormat::binary});
}

TEST(NegotiationPayloadParserTest, ReadsRedirects) {
  // A bare word, a relative path, a query, and a percent-escaped space with a fragment are all
  // accepted and kept unchanged, unlike the empty URL, the URL with a space and the bad escape
  // refused above. connectionId is ignored in a redirect.
  for (const std::string url : {"https://hub.example/hub?siteId=7", "x", "/relative/path", "https://h/a%20b#frag"}) {
    SCOPED_TRACE(url);
    auto parsed = NegotiationPayloadParser::parse(
        Data(R"({"url":")" + url + R"(","accessToken":"secret","connectionId":"ignored"})"));
    ASSERT_TRUE(parsed.ok()) << describeError(parsed.error());
    auto redirect = std::dynamic_pointer_cast<Redirection>(parsed.value());
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->url, url);
    EXPECT_EQ(redirect->accessToken, std::optional<std::string>("secret"));
  }
}

TEST(NegotiationPayloadForLogTest, NeverShowsATokenInALogLine) {
  EXPECT_EQ(negotiationPayloadForLog(std::nullopt), "(nil)");
  // The token must vanish while the url stays. For a description, the token must vanish while the
  // connection id stays.
  const std::string redirect = negotiationPayloadForLog(Data(R"({"url":"https://h/hub","accessToken":"s3cr3t"})"));
  EXPECT_EQ(redirect.find("s3cr3t"), std::string::npos) << redirect;
  EXPECT_NE(redirect.find("https://h/hub"), std::string::npos) << redirect;
  const std::string response = negotiationPayloadForLog(
      Data(R"({"connectionId":"abc","negotiateVersion":1,"connectionToken":"t0k3n","availableTransports":[]})"));
  EXPECT_EQ(response.find("t0k3n"), std::string::npos) << response;
  EXPECT_NE(response.find("abc"), std::string::npos) << response;
  // Even text that fails to parse must not leak a token.
  const std::string broken = negotiationPayloadForLog(Data(R"({"accessToken":"s3cr3t")"));
  EXPECT_EQ(broken.find("s3cr3t"), std::string::npos) << broken;
}

}  // namespace
}  // namespace hubclient
