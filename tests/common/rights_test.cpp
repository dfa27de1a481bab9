/*
 * Checks the rights predicates. Those on a right-type entry read one named key and count a value
 * as granted when it is truthy. Those on room settings read the value stored under one integer id.
 */
#include <gtest/gtest.h>

#include "corvane/common/rights.h"

using namespace corvane::common;
using nlohmann::json;

TEST(Rights, RightTypeEntryPredicates) {
  using Predicate = bool (*)(const json&);
  const Predicate predicates[] = {canView, canPrint, canSave, canModify};
  const char* keys[] = {"view", "print", "save", "modify"};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      const json entry = {{keys[j], 1}};
      // Four predicates against four single-key entries: each is true only for its own key.
      EXPECT_EQ(predicates[i](entry), i == j) << keys[i] << " asked of " << entry.dump();
    }
    EXPECT_FALSE(predicates[i](json::object()));
    EXPECT_FALSE(predicates[i](json(nullptr)));  // no entry for the item
    EXPECT_FALSE(predicates[i](json{{keys[i], false}}));
    // A false value is refused, while a non-empty string such as "yes" is granted.
    EXPECT_TRUE(predicates[i](json{{keys[i], "yes"}}));
  }
}

TEST(Rights, SettingPredicatesReadTheirIntegerId) {
  using Predicate = bool (*)(const RoomSettings&);
  struct Case {
    Predicate predicate;
    std::int64_t id;
  } cases[] = {
      {canAddFolder, 14},       {canDeleteFolder, 15},    {canEditFolder, 16},
      {canMoveFolder, 17},      {canUploadDocuments, 18}, {canDeleteDocuments, 19},
      {canEditDocuments, 20},   {canMoveDocuments, 21},   {viewPreviousVersion, 30},
  };
  RoomSettings everyOtherOn;
  // Ids 0 to 39 cover every id in the table, so erasing one shows that each predicate reads only
  // its own id.
  for (std::int64_t id = 0; id < 40; ++id) everyOtherOn[id] = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(c.predicate({}));
    EXPECT_TRUE(c.predicate({{c.id, 1}}));
    // The text "true" counts as granted while "no" does not, so the value is interpreted, not
    // merely checked for presence.
    EXPECT_TRUE(c.predicate({{c.id, "true"}}));
    EXPECT_FALSE(c.predicate({{c.id, 0}}));
    EXPECT_FALSE(c.predicate({{c.id, "no"}}));
    RoomSettings allButThis = everyOtherOn;
    allButThis.erase(c.id);
    EXPECT_FALSE(c.predicate(allButThis));
  }
}
