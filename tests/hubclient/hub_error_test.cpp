/*
 * Checks that every HubError case becomes a platform error in kHubErrorDomain with a fixed code
 * and comes back unchanged through fromError, payload included. It also covers how fromError
 * treats errors it cannot rebuild, the texts that description and describeError give for log
 * lines, and that StreamHandle keeps its invocation id.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/hub_error.h"

namespace hubclient {
namespace {

// Builds a new but equal error on each call, so tests can compare an underlying error by value
// against a fresh call.
platform::Error someCause() { return platform::Error::withDescription(platform::kCocoaErrorDomain, 4864, "bad data"); }

TEST(HubErrorTest, EveryCaseSurvivesTheTripThroughThePlatformError) {
  // Codes run 0 to 15 in the table's order; the three serverClose rows share code 7 but must still
  // come back as three different values.
  struct Case {
    HubError error;
    long code;
    const char* name;
  };
  const std::vector<Case> cases = {
      {HubError::webError(404), 0, "webError"},
      {HubError::hubInvocationError("boom"), 1, "hubInvocationError"},
      {HubError::serializationError(someCause()), 2, "serializationError"},
      {HubError::invalidOperation("No arguments exist."), 3, "invalidOperation"},
      {HubError::protocolViolation(someCause()), 4, "protocolViolation"},
      {HubError::handshakeError("server says no"), 5, "handshakeError"},
      {HubError::invalidNegotiationResponse("negotiation payload is nil"), 6, "invalidNegotiationResponse"},
      {HubError::serverClose("bye"), 7, "serverClose"},
      {HubError::serverClose(std::nullopt), 7, "serverClose"},
      {HubError::serverClose(""), 7, "serverClose"},
      {HubError::invalidState(), 8, "invalidState"},
      {HubError::hubInvocationCancelled(), 9, "hubInvocationCancelled"},
      {HubError::unknownMessageType(), 10, "unknownMessageType"},
      {HubError::invalidMessage(), 11, "invalidMessage"},
      {HubError::unsupportedType(), 12, "unsupportedType"},
      {HubError::connectionIsBeingClosed(), 13, "connectionIsBeingClosed"},
      {HubError::noSupportedTransportAvailable(), 14, "noSupportedTransportAvailable"},
      {HubError::connectionIsReconnecting(), 15, "connectionIsReconnecting"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output, since all cases run inside one loop.
    SCOPED_TRACE(c.error.description());
    EXPECT_EQ(c.error.caseName(), c.name);
    // The case converts implicitly, so this is the same path callers take when they hand a
    // HubError on as a platform error.
    const platform::Error error = c.error;
    EXPECT_EQ(error.domain(), kHubErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    // The case is rebuilt from other userInfo contents, not from a localized description.
    EXPECT_FALSE(error.userInfo().contains(platform::kLocalizedDescriptionKey));
    auto back = HubError::fromError(error);
    ASSERT_TRUE(back.has_value());
    // Equality compares the payload too, so a lost message or status code fails here.
    EXPECT_EQ(*back, c.error);
  }
}

TEST(HubErrorTest, CasesCarryTheirValuesExactly) {
  auto handshake = HubError::fromError(HubError::handshakeError("Protocol 'json' is not supported."));
  ASSERT_TRUE(handshake);
  ASSERT_TRUE(handshake->get<HubError::HandshakeError>());
  EXPECT_EQ(handshake->get<HubError::HandshakeError>()->message, "Protocol 'json' is not supported.");

  auto web = HubError::fromError(HubError::webError(503));
  ASSERT_TRUE(web && web->get<HubError::WebError>());
  EXPECT_EQ(web->get<HubError::WebError>()->statusCode, 503);

  // An absent close message and an empty one must stay distinct after the round trip.
  auto silentClose = HubError::fromError(HubError::serverClose(std::nullopt));
  ASSERT_TRUE(silentClose && silentClose->get<HubError::ServerClose>());
  EXPECT_FALSE(silentClose->get<HubError::ServerClose>()->message.has_value());
  auto emptyClose = HubError::fromError(HubError::serverClose(""));
  ASSERT_TRUE(emptyClose && emptyClose->get<HubError::ServerClose>());
  EXPECT_EQ(emptyClose->get<HubError::ServerClose>()->message, std::optional<std::string>(""));

  // get yields nothing for a case other than the one held, while is tests the case alone.
  EXPECT_FALSE(HubError::invalidState().get<HubError::WebError>());
  EXPECT_TRUE(HubError::invalidState().is<HubError::InvalidState>());
}

TEST(HubErrorTest, UnderlyingErrorIsKeptAndDistinguishesErrors) {
  const platform::Error error = HubError::protocolViolation(someCause());
  // The cause is also visible on the platform error itself, not only inside the rebuilt case.
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(*error.underlyingError(), someCause());
  auto back = HubError::fromError(error);
  ASSERT_TRUE(back && back->get<HubError::ProtocolViolation>());
  ASSERT_TRUE(back->get<HubError::ProtocolViolation>()->underlyingError);
  EXPECT_EQ(*back->get<HubError::ProtocolViolation>()->underlyingError, someCause());

  // Equality weighs both the underlying error and the case: the same cause under another case is
  // not equal.
  EXPECT_FALSE(HubError::protocolViolation(someCause()) ==
               HubError::protocolViolation(platform::Error::withDescription("Other", 1, "x")));
  EXPECT_FALSE(HubError::protocolViolation(someCause()) == HubError::serializationError(someCause()));
}

TEST(HubErrorTest, OtherErrorsAreNoHubErrors) {
  EXPECT_FALSE(HubError::fromError(someCause()));
  // A code beyond the highest case (15) is rejected even in the hub domain.
  EXPECT_FALSE(HubError::fromError(platform::Error(std::string(kHubErrorDomain), 99)));
  // A message case without its message was not made by HubError.
  EXPECT_FALSE(HubError::fromError(platform::Error(std::string(kHubErrorDomain), 5)));
}

TEST(HubErrorTest, DescriptionsForLogLines) {
  EXPECT_EQ(HubError::handshakeError("Invalid handshake response.").description(),
            "handshakeError(\"Invalid handshake response.\")");
  EXPECT_EQ(HubError::webError(404).description(), "webError(statusCode: 404)");
  EXPECT_EQ(HubError::serverClose(std::nullopt).description(), "serverClose(nil)");
  EXPECT_EQ(HubError::hubInvocationCancelled().description(), "hubInvocationCancelled");
  // For a hub error describeError gives the case's own description; for a foreign error it falls
  // back to debugDescription.
  EXPECT_EQ(describeError(HubError::invalidState()), "invalidState");
  EXPECT_EQ(describeError(HubError::protocolViolation(someCause())),
            "protocolViolation(" + someCause().debugDescription() + ")");
  EXPECT_EQ(describeError(someCause()), someCause().debugDescription());
}

TEST(StreamHandleTest, KeepsItsInvocationId) {
  // The id is kept exactly as given, even when empty.
  EXPECT_EQ(StreamHandle("3").invocationId, "3");
  EXPECT_TRUE(StreamHandle("").invocationId.empty());
}

}  // namespace
}  // namespace hubclient
