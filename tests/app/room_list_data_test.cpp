// The row record, the domain identifier of a room, the search filter and
// the e-mail item: plain functions of the room list.

#include <gtest/gtest.h>

#include <unordered_set>

#include "app_test_support.h"
#include "corvane/app/room_list.h"

using namespace corvane::app;
using corvane::app::testing::AppFixture;

namespace {

// Builds a row record from its five fields in declaration order. The defaults leave the row
// unmounted and with its last flag set, so most cases below give only id, name and slug.
VantorelListData room(std::string id, std::string name, std::string slug, bool mounted = false, bool vtm = true) {
  return {std::move(id), std::move(name), std::move(slug), mounted, vtm};
}

TEST(VantorelListDataTest, EqualityAndHashingTakeEveryField) {
  const auto base = room("7", "Deal", "deal-7", false, true);
  VantorelListDataHash hash;
  // Each variant differs from the base in exactly one field: id, the case of the name, slug, the
  // mounted flag, the last flag. Each failed equality therefore shows that this field takes part
  // in the comparison.
  std::vector<VantorelListData> variants = {room("8", "Deal", "deal-7", false, true), room("7", "deal", "deal-7", false, true),
                                            room("7", "Deal", "deal-8", false, true), room("7", "Deal", "deal-7", true, true),
                                            room("7", "Deal", "deal-7", false, false)};
  for (const auto& other : variants) {
    EXPECT_NE(base, other);
  }
  EXPECT_EQ(base, room("7", "Deal", "deal-7", false, true));
  EXPECT_EQ(hash(base), hash(room("7", "Deal", "deal-7", false, true)));
  // Fields fed in order: swapping name and slug changes the hash.
  EXPECT_NE(hash(room("7", "a", "b")), hash(room("7", "b", "a")));
  // All five variants and the base are pairwise unequal, so the set must keep six entries. If the
  // hash or the equality ignored any field, two entries would merge and the size would be 5.
  std::unordered_set<VantorelListData, VantorelListDataHash> set(variants.begin(), variants.end());
  set.insert(base);
  EXPECT_EQ(set.size(), 6u);
}

TEST(DomainIdentifierForRoomTest, ReadsTheIdAsAnUnsignedDecimalNumber) {
  struct Case {
    std::string id;
    std::string identifier;
  };
  // An optional single sign, then decimal digits only, with leading zeros dropped. A minus sign is
  // accepted only when the value is zero: "-0" and "-000" pass but "-1" does not. The range runs
  // up to 18446744073709551615, the largest unsigned 64-bit value, and one past it gives "".
  // Spaces, hex, fractions, trailing letters, an empty id or a bare sign also give "".
  const std::vector<Case> cases = {
      {"7", "production-7"},
      {"+42", "production-42"},
      {"007", "production-7"},
      {"-0", "production-0"},
      {"-000", "production-0"},
      {"9223372036854775807", "production-9223372036854775807"},
      {"9223372036854775808", "production-9223372036854775808"},
      {"18446744073709551615", "production-18446744073709551615"},
      {"18446744073709551616", ""},
      {"-1", ""},
      {"-", ""},
      {"+", ""},
      {"", ""},
      {"12a", ""},
      {" 12", ""},
      {"1.5", ""},
      {"0x10", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domainIdentifierForRoom(room(c.id, "n", "s")), c.identifier) << "id \"" << c.id << "\"";
  }
}

TEST(FilteredRoomsTest, MatchesNameOrSlugIgnoringCaseInTheServiceOrder) {
  const std::vector<VantorelListData> rooms = {room("1", "Alpha Deal", "alpha"), room("2", "Beta", "project-x"),
                                               room("3", "Gamma", "gamma"), room("4", "Project Delta", "delta-x")};
  struct Case {
    std::string search;
    std::vector<std::string> ids;
  };
  // Matches keep the input order, and a row matching on both fields still appears once. "a" hits
  // all four rows through their names. "x" hits only the slugs "project-x" and "delta-x". "alpha
  // deal" matches as one substring, space included.
  const std::vector<Case> cases = {
      {"", {"1", "2", "3", "4"}},
      {"DEAL", {"1"}},
      {"project", {"2", "4"}},  // slug of 2, name of 4; once each
      {"x", {"2", "4"}},
      {"a", {"1", "2", "3", "4"}},
      {"nowhere", {}},
      {"alpha deal", {"1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& r : filteredRooms(rooms, c.search)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << "search \"" << c.search << "\"";
  }
}

TEST(FilteredRoomsTest, FoldsCaseBeyondAscii) {
  // The names begin with non-ASCII letters, so the lowercase "ärger" and the uppercase "ÜBERSEE"
  // match only if case folding covers those letters as well as ASCII.
  const std::vector<VantorelListData> rooms = {room("1", "Ärger GmbH", "aerger"), room("2", "Übersee", "ueber")};
  ASSERT_EQ(filteredRooms(rooms, "ärger").size(), 1u);
  EXPECT_EQ(filteredRooms(rooms, "ärger")[0].id, "1");
  EXPECT_EQ(filteredRooms(rooms, "ÜBERSEE").size(), 1u);
}

class SignedInEmailTest : public AppFixture {};

TEST_F(SignedInEmailTest, IsTheRecordsEmailInLowerCase) {
  // With a null session there is no record to read, and the result is the empty string.
  EXPECT_EQ(signedInEmail(nullptr), "");

  service.setMyInfoFull({{"email", "Ann.Smith@Example.TEST"}, {"userId", 3}});
  EXPECT_EQ(signedInEmail(signedInSession()), "ann.smith@example.test");

  service.setMyInfoFull({{"userId", 3}});
  EXPECT_EQ(signedInEmail(signedInSession()), "");

  // A numeric email counts as absent: it gives "" and is not turned into text.
  service.setMyInfoFull({{"email", 12}});
  EXPECT_EQ(signedInEmail(signedInSession()), "");

  // A session whose record was never fetched.
  auto fresh = corvane::common::HalviskSession::initWithClient(
      corvane::common::HalviskAPI::make(service.baseURL(), service.accessToken()));
  // The session is built straight from a client and never fetched its record, so there is no email
  // to return.
  EXPECT_EQ(signedInEmail(fresh), "");
}

}  // namespace
