// Item and domain identifiers of the File Provider side.
//
// Item identifier: "<kind>-<siteId>-<itemId>-<parentId>", kind "folder" or
// "file", numbers in unsigned decimal (parent 0 for folders).
// Domain identifier: "production-<siteId>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace corvane::common {

inline constexpr std::uint8_t kHVItemKindFolder = 0;
inline constexpr std::uint8_t kHVItemKindFile = 1;
inline constexpr std::uint8_t kHVItemKindInvalid = 255;

// A parsed item identifier, passed by value.
struct HVItemIdentifierInfo {
  std::uint8_t kind = kHVItemKindInvalid;
  std::uint64_t siteId = 0;
  std::uint64_t itemId = 0;
  std::uint64_t parentId = 0;

  friend bool operator==(const HVItemIdentifierInfo&, const HVItemIdentifierInfo&) = default;
};

// Parse failures: Cocoa error domain, code 2048, with one of these descriptions.
inline constexpr long kHVIdentifierErrorCode = 2048;
inline constexpr std::string_view kHVIdentifierFormatIncorrect = "Identifier format is incorrect";
inline constexpr std::string_view kHVParentIdExpected = "Parent ID expected for a file";
inline constexpr std::string_view kHVUnknownItemType = "Unknown item type.";

class HVProviderHelper {
 public:
  HVProviderHelper() = delete;

  // The identifier text, or nothing when the kind is neither folder nor file.
  static std::optional<std::string> itemIdentifierForItem(const HVItemIdentifierInfo& info);

  // Parses an item identifier. On failure `error` (when given) receives the
  // error; note that "file-<site>-<item>" fails but comes back with kind file,
  // so test the error before the kind.
  static HVItemIdentifierInfo parseItemIdentifier(std::string_view text, platform::OptionalError* error = nullptr);

  static std::string domainForSiteID(std::int64_t siteId);

  // The site id of a domain identifier, or -1 (with the error) when the text
  // is not two pieces joined by one "-".
  static std::int64_t parseSiteIDFromDomain(std::string_view text, platform::OptionalError* error = nullptr);
};

}  // namespace corvane::common
