/*
 * Checks that transport names parse to fixed bit values only on an exact, case-sensitive match,
 * and that refused names come back as an InvalidOperation error quoting the name. It also
 * exercises TransportType as a bit set, covering set algebra, subset tests and in-place insert and
 * remove, and checks that TransferFormat converts to and from its exact raw strings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/transport.h"

namespace hubclient {
namespace {

TEST(TransportTypeTest, NamesMatchExactly) {
  struct Case {
    const char* name;
    // Holds the expected bit value for an accepted name; zero marks a name that must be refused,
    // since no accepted name maps to the empty set.
    int raw;  // 0: rejected
  };
  const std::vector<Case> cases = {{"WebSockets", 4},  {"ServerSentEvents", 2}, {"LongPolling", 1},
                                   {"websockets", 0},  {"WEBSOCKETS", 0},       {"longPolling", 0},
                                   {" WebSockets", 0}, {"", 0},                 {"All", 0}};
  for (const auto& c : cases) {
    // Tags any failure with the name being tried, so a failing loop iteration points at its case.
    SCOPED_TRACE(c.name);
    auto type = TransportType::fromString(c.name);
    if (c.raw != 0) {
      ASSERT_TRUE(type.ok());
      EXPECT_EQ(type.value().rawValue(), c.raw);
      // Skips the error checks below, which only apply to refused names.
      continue;
    }
    ASSERT_FALSE(type.ok());
    // The refusal must convert back into an InvalidOperation HubError whose message quotes the
    // name verbatim, including a leading space or an empty name, e.g. "Invalid transport name:
    // ''".
    auto error = HubError::fromError(type.error());
    ASSERT_TRUE(error && error->get<HubError::InvalidOperation>());
    EXPECT_EQ(error->get<HubError::InvalidOperation>()->message, "Invalid transport name: '" + std::string(c.name) + "'");
  }
}

TEST(TransportTypeTest, SetAlgebra) {
  const TransportType lp = TransportType::longPolling;
  const TransportType ws = TransportType::webSockets;
  // Raw value 2 is built directly and is not in all (1 | 4 = 5), which the intersection,
  // difference and contains checks below rely on.
  const TransportType sse(2);
  EXPECT_EQ(lp.rawValue(), 1);
  EXPECT_EQ(ws.rawValue(), 4);
  EXPECT_EQ(TransportType::all.rawValue(), 5);
  EXPECT_EQ(lp | ws, TransportType::all);
  EXPECT_EQ((TransportType{lp, ws}), TransportType::all);
  EXPECT_TRUE(TransportType{}.isEmpty());
  EXPECT_TRUE((TransportType::all & sse).isEmpty());
  EXPECT_EQ(TransportType::all.intersection(ws | sse), ws);
  // 5 XOR (4 | 2 = 6) is 3, so the result holds longPolling and the bit 2 member.
  EXPECT_EQ(TransportType::all.symmetricDifference(ws | sse).rawValue(), 3);
  EXPECT_EQ(TransportType::all.subtracting(ws), lp);
  EXPECT_TRUE(TransportType::all.contains(ws));
  // contains on a set holds only when every bit is present; 6 carries bit 2, which 5 lacks.
  EXPECT_FALSE(TransportType::all.contains(ws | sse));
  EXPECT_TRUE(ws.isSubset(TransportType::all));
  EXPECT_TRUE(ws.isStrictSubset(TransportType::all));
  EXPECT_FALSE(TransportType::all.isStrictSubset(TransportType::all));
  EXPECT_TRUE(TransportType::all.isSuperset(lp));
  EXPECT_TRUE(TransportType::all.isStrictSuperset(lp));
  EXPECT_TRUE(lp.isDisjoint(ws));
  EXPECT_FALSE(lp.isDisjoint(TransportType::all));

  TransportType set;
  // insert returns true only when the member was not already in the set.
  EXPECT_TRUE(set.insert(ws));
  EXPECT_FALSE(set.insert(ws));
  EXPECT_TRUE(set.insert(lp));
  EXPECT_EQ(set, TransportType::all);
  // remove returns only the members actually removed (here ws, since bit 2 was never present) and
  // nullopt when none were, as the next removal shows.
  EXPECT_EQ(set.remove(ws | sse), ws);
  EXPECT_EQ(set, lp);
  EXPECT_EQ(set.remove(ws), std::nullopt);
  EXPECT_EQ(set, lp);
}

TEST(TransferFormatTest, RawValuesMatchExactly) {
  EXPECT_EQ(transferFormatFromRawValue("Text"), TransferFormat::text);
  EXPECT_EQ(transferFormatFromRawValue("Binary"), TransferFormat::binary);
  EXPECT_EQ(transferFormatFromRawValue("text"), std::nullopt);
  EXPECT_EQ(transferFormatFromRawValue("BINARY"), std::nullopt);
  EXPECT_EQ(transferFormatFromRawValue(""), std::nullopt);
  EXPECT_EQ(rawValue(TransferFormat::text), "Text");
  EXPECT_EQ(rawValue(TransferFormat::binary), "Binary");
}

}  // namespace
}  // namespace hubclient
