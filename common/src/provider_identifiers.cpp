/*
 * Builds and reads the text identifiers of provider items and the domain names of sites, as
 * dash-joined words and decimal numbers. itemIdentifierForItem writes "kind-site-item-parent", and
 * parseItemIdentifier splits that text back into an HVItemIdentifierInfo, reporting a bad shape
 * through the optional error. domainForSiteID and parseSiteIDFromDomain do the same for
 * "production-<site>".
 */
#include "corvane/common/provider_identifiers.h"

#include <vector>

#include "platform/foundation/value.h"

namespace corvane::common {
namespace {

// Every "-" splits, so two dashes in a row give an empty piece.
std::vector<std::string_view> splitAtDashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = text.find('-', start);
    // For "file-3-17-5" the pieces are file, 3, 17 and 5. Empty text gives one empty piece, so the
    // result is never empty.
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return pieces;
    start = dash + 1;
  }
}

// Leading white space, an optional sign, decimal digits up to the first other
// character; no digits give 0 and values past the signed 64-bit range clamp.
std::int64_t numberOf(std::string_view piece) { return platform::integerValue(piece); }

// A null pointer means the caller does not want the reason; the parse still returns its value.
void setError(platform::OptionalError* error, std::string_view description) {
  if (error != nullptr) {
    *error = platform::Error::withDescription(platform::kCocoaErrorDomain, kHVIdentifierErrorCode, description);
  }
}

}  // namespace

std::optional<std::string> HVProviderHelper::itemIdentifierForItem(const HVItemIdentifierInfo& info) {
  // Only folders and files have an identifier; any other kind gives nothing. A folder still writes
  // its parent, as in "folder-3-17-5".
  const char* word = info.kind == kHVItemKindFolder ? "folder" : info.kind == kHVItemKindFile ? "file" : nullptr;
  if (word == nullptr) return std::nullopt;
  return std::string(word) + "-" + std::to_string(info.siteId) + "-" + std::to_string(info.itemId) + "-" +
         std::to_string(info.parentId);
}

HVItemIdentifierInfo HVProviderHelper::parseItemIdentifier(std::string_view text, platform::OptionalError* error) {
  HVItemIdentifierInfo info;
  const auto pieces = splitAtDashes(text);
  if (pieces.size() < 3) {
    setError(error, kHVIdentifierFormatIncorrect);
    return info;
  }
  // A folder needs three pieces, and a fourth is ignored with the parent set to 0, so
  // "folder-3-17-5" reads back as site 3, item 17, parent 0.
  if (pieces[0] == "folder") {
    info.kind = kHVItemKindFolder;
    info.siteId = static_cast<std::uint64_t>(numberOf(pieces[1]));
    info.itemId = static_cast<std::uint64_t>(numberOf(pieces[2]));
    info.parentId = 0;
  } else if (pieces[0] == "file") {
    info.kind = kHVItemKindFile;
    // The kind is already file when this fails, so the caller gets a file kind with the ids not
    // filled in.
    if (pieces.size() < 4) {
      setError(error, kHVParentIdExpected);
      return info;
    }
    info.siteId = static_cast<std::uint64_t>(numberOf(pieces[1]));
    info.itemId = static_cast<std::uint64_t>(numberOf(pieces[2]));
    info.parentId = static_cast<std::uint64_t>(numberOf(pieces[3]));
  } else {
    setError(error, kHVUnknownItemType);
  }
  return info;
}

std::string HVProviderHelper::domainForSiteID(std::int64_t siteId) { return "production-" + std::to_string(siteId); }

std::int64_t HVProviderHelper::parseSiteIDFromDomain(std::string_view text, platform::OptionalError* error) {
  const auto pieces = splitAtDashes(text);
  // Only the number of pieces is checked, not the word before the dash: "production-42" gives 42,
  // and "a-b-c" gives -1.
  if (pieces.size() != 2) {
    setError(error, kHVIdentifierFormatIncorrect);
    return -1;
  }
  return numberOf(pieces[1]);
}

}  // namespace corvane::common
