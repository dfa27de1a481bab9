// From the extension's errors and item names to what the kernel understands.
#include <cerrno>

#include "platform/fileprovider_fuse.h"

namespace platform::fileprovider::fuse {

namespace {

// One row of the mapping: an error whose domain and code match `domain` and `code` reaches the
// kernel as `errnoValue`.
struct ErrnoRule {
  std::string_view domain;
  long code;
  int errnoValue;
};

// Cocoa error codes the extensions answer with.
constexpr long kCocoaFileNoSuchFile = 4;
constexpr long kCocoaFileWriteNoPermission = 513;
constexpr long kCocoaFeatureUnsupported = 3328;

// Searched front to back and the first match wins; each domain and code pair appears once, so the
// order only matters if a row repeating a pair is added.
constexpr ErrnoRule kRules[] = {
    {kFileProviderErrorDomain, error_code::kNotAuthenticated, EACCES},
    {kFileProviderErrorDomain, error_code::kFilenameCollision, EEXIST},
    {kFileProviderErrorDomain, error_code::kInsufficientQuota, EDQUOT},
    {kFileProviderErrorDomain, error_code::kServerUnreachable, EHOSTUNREACH},
    {kFileProviderErrorDomain, error_code::kNoSuchItem, ENOENT},
    {kFileProviderErrorDomain, error_code::kDeletionRejected, EPERM},
    {kFileProviderErrorDomain, error_code::kDirectoryNotEmpty, ENOTEMPTY},
    {kCocoaErrorDomain, kCocoaFileNoSuchFile, ENOENT},
    {kCocoaErrorDomain, kCocoaFileWriteNoPermission, EACCES},
    {kCocoaErrorDomain, kCocoaFeatureUnsupported, ENOTSUP},
};

// Largest errno value the kernel accepts in a reply.
constexpr long kMaxErrno = 4095;

}  // namespace

// Known extension errors map through the table; a POSIX error passes its own code through when
// that code is positive and no larger than kMaxErrno; everything else, such as a POSIX code of 0
// or 5000, becomes EIO.
int errnoForError(const Error& error) {
  for (const auto& rule : kRules) {
    if (error.is(rule.domain, rule.code)) return rule.errnoValue;
  }
  if (error.domain() == kPOSIXErrorDomain && error.code() > 0 && error.code() <= kMaxErrno) {
    return static_cast<int>(error.code());
  }
  return EIO;
}

// Empty, ".", ".." and names holding a NUL cannot be directory entries, so they are not served;
// each '/' becomes the three-byte DIVISION SLASH so the name stays one path component: "a/b" (3
// bytes) is served as "a∕b" (5 bytes).
std::optional<std::string> servedFileName(std::string_view itemName) {
  if (itemName.empty() || itemName == "." || itemName == "..") return std::nullopt;
  if (itemName.find('\0') != std::string_view::npos) return std::nullopt;
  static constexpr std::string_view kDivisionSlash = "\xE2\x88\x95";  // U+2215
  std::string name;
  // Only a lower bound: each slash adds two bytes beyond it.
  name.reserve(itemName.size());
  for (char c : itemName) {
    if (c == '/') {
      name += kDivisionSlash;
    } else {
      name += c;
    }
  }
  return name;
}

}  // namespace platform::fileprovider::fuse
