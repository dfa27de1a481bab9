/*
 * Checks the text forms of item and domain identifiers: parsing a dash-separated
 * kind-site-item-parent string into an HVItemIdentifierInfo record, building that string from a
 * record, and building and reading the site domain string. The table test pins how leniently the
 * parser reads numbers and how it reports errors through an optional out-parameter. The round-trip
 * test shows which records survive being built and then parsed. The domain test covers
 * parseSiteIDFromDomain returning -1 on failure. Every check calls HVProviderHelper's static
 * functions directly, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "corvane/common/provider_identifiers.h"

using namespace corvane::common;

namespace {

// Kept unsigned so it compares directly with record ids, which accept kInt64Max + 1 further down;
// the parser clamps overflowing numbers to this value.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// Each row compares the whole returned record, because a failed parse still returns one: a file
// without a parent keeps the file kind but has its ids zeroed, while a bad format or an unknown
// kind gives the invalid kind.
TEST(ProviderIdentifiers, ParseTable) {
  // error holds the expected description only; every parse error shares one domain and code, and
  // the loop checks those.
  struct Case {
    const char* text;
    HVItemIdentifierInfo expected;
    const char* error;  // nullptr: no error
  } cases[] = {
      {"folder-12-345-0", {kHVItemKindFolder, 12, 345, 0}, nullptr},
      {"folder-12-345", {kHVItemKindFolder, 12, 345, 0}, nullptr},
      {"folder-12-345-99", {kHVItemKindFolder, 12, 345, 0}, nullptr},  // a folder's parent is always 0
      {"file-12-678-345", {kHVItemKindFile, 12, 678, 345}, nullptr},
      {"file-12-678-345-extra", {kHVItemKindFile, 12, 678, 345}, nullptr},
      {"file-12-678", {kHVItemKindFile, 0, 0, 0}, "Parent ID expected for a file"},
      {"folder-12", {kHVItemKindInvalid, 0, 0, 0}, "Identifier format is incorrect"},
      {"", {kHVItemKindInvalid, 0, 0, 0}, "Identifier format is incorrect"},
      {"trash-1-2", {kHVItemKindInvalid, 0, 0, 0}, "Unknown item type."},
      {"Folder-1-2", {kHVItemKindInvalid, 0, 0, 0}, "Unknown item type."},
      // Numbers: signed decimal after white space, up to the first other
      // character; none reads as 0; overflow clamps.
      {"folder-abc-7", {kHVItemKindFolder, 0, 7, 0}, nullptr},
      {"folder- 12-+7x-0", {kHVItemKindFolder, 12, 7, 0}, nullptr},
      {"folder--5-7", {kHVItemKindFolder, 0, 5, 0}, nullptr},  // empty pieces are kept
      {"folder-99999999999999999999-1", {kHVItemKindFolder, kInt64Max, 1, 0}, nullptr},
      {"file-1-2-18446744073709551615", {kHVItemKindFile, 1, 2, kInt64Max}, nullptr},
  };
  // A worked row: "folder--5-7" splits into folder, an empty piece, 5 and 7, so the site reads as
  // 0 and 5 becomes the item id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::OptionalError error;
    // The out-parameter is filled only on failure; a record comes back either way.
    auto info = HVProviderHelper::parseItemIdentifier(c.text, &error);
    EXPECT_EQ(info, c.expected);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value());
    } else {
      // ASSERT rather than EXPECT, so the dereferences below never run on an empty error.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(error->code(), 2048);
      EXPECT_EQ(error->localizedDescription(), c.error);
      // Exactly one userInfo entry, so attaching extra keys to parse errors breaks this test.
      EXPECT_EQ(error->userInfo().size(), 1u);
    }
    // Without an out-parameter the record is the same.
    EXPECT_EQ(HVProviderHelper::parseItemIdentifier(c.text), c.expected);
  }
}

// Each record is built and parsed back; all of these ids lie within the signed range, which is
// what lets the parse return the same record.
TEST(ProviderIdentifiers, BuildAndParseRoundTrip) {
  const HVItemIdentifierInfo records[] = {
      {kHVItemKindFolder, 12, 345, 0},
      {kHVItemKindFile, 12, 678, 345},
      {kHVItemKindFile, 0, 0, 0},
      {kHVItemKindFile, kInt64Max, kInt64Max, kInt64Max},
  };
  for (const auto& record : records) {
    auto text = HVProviderHelper::itemIdentifierForItem(record);
    ASSERT_TRUE(text.has_value());
    platform::OptionalError error;
    EXPECT_EQ(HVProviderHelper::parseItemIdentifier(*text, &error), record) << *text;
    EXPECT_FALSE(error.has_value());
  }
  // The builder always writes all four numbers, including a folder's 0 parent, although the parser
  // also accepts the three-part form.
  EXPECT_EQ(HVProviderHelper::itemIdentifierForItem({kHVItemKindFile, 12, 678, 345}), "file-12-678-345");
  EXPECT_EQ(HVProviderHelper::itemIdentifierForItem({kHVItemKindFolder, 12, 345, 0}), "folder-12-345-0");

  // Written unsigned, read signed: ids past the signed range do not survive.
  auto big = HVProviderHelper::itemIdentifierForItem({kHVItemKindFolder, kInt64Max + 1, 1, 0});
  ASSERT_TRUE(big.has_value());
  // kInt64Max + 1 is written out in full, but reading it back clamps it to kInt64Max, so the site
  // id comes back one lower.
  EXPECT_EQ(*big, "folder-9223372036854775808-1-0");
  EXPECT_EQ(HVProviderHelper::parseItemIdentifier(*big).siteId, kInt64Max);
}

// Only the file and folder kinds produce a string; the invalid kind and the bare kind value 2 both
// give an empty optional.
TEST(ProviderIdentifiers, InvalidKindBuildsNothing) {
  EXPECT_FALSE(HVProviderHelper::itemIdentifierForItem({kHVItemKindInvalid, 1, 2, 3}).has_value());
  EXPECT_FALSE(HVProviderHelper::itemIdentifierForItem({2, 1, 2, 3}).has_value());
}

// Parsing needs exactly two dash-separated pieces: "production-4-2" and "production--42" split
// into three and fail with -1, while "production-x" reads its non-number as 0 without error.
TEST(ProviderIdentifiers, DomainIdentifiers) {
  EXPECT_EQ(HVProviderHelper::domainForSiteID(42), "production-42");
  struct Case {
    const char* text;
    std::int64_t siteId;
    bool error;
  } cases[] = {
      {"production-42", 42, false},
      {"staging-42", 42, false},  // the prefix is not checked
      {"production-x", 0, false},
      {"production-4-2", -1, true},
      {"production--42", -1, true},
      {"production", -1, true},
      {"", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::OptionalError error;
    EXPECT_EQ(HVProviderHelper::parseSiteIDFromDomain(c.text, &error), c.siteId);
    // ASSERT so the error is dereferenced only in rows that expect one.
    ASSERT_EQ(error.has_value(), c.error);
    if (c.error) {
      EXPECT_EQ(error->domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(error->code(), 2048);
      EXPECT_EQ(error->localizedDescription(), "Identifier format is incorrect");
    }
  }
  // Round trip through the default prefix, using the overload without an out-parameter.
  EXPECT_EQ(HVProviderHelper::parseSiteIDFromDomain(HVProviderHelper::domainForSiteID(7)), 7);
}
