// What every layer of the host uses: the log, failures as errnos, items
// and their templates, dates, paths, and names as the service compares
// them (letter case does not count).
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "host_impl.h"
#include "repeated_lines.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;

namespace detail {

// A function-local static is built once, on first use, even when threads race to call this.
const Logger& logger() {
  static const Logger logger("com.corvane.fileprovider", "fuse");
  return logger;
}

void fail(int code) { throw FsError{code}; }

// For example, counted(1, "file", "files") gives "1 file", and counted(0, "file", "files") gives
// "0 files".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

RepeatedLines& repeatedFailures() {
  static RepeatedLines lines;
  return lines;
}

void failWith(const Error& error, std::string_view what) {
  // Of a kind: the request (its first words, without the item) and the error.
  const auto request = what.substr(0, what.rfind(' '));
  // The third argument names the kind of failure (request words, error domain and code). The
  // fourth is the full line with the item and the debug description.
  repeatedFailures().log(logger(), Logger::Level::error,
                         std::string(request) + " " + error.domain() + " " + std::to_string(error.code()),
                         std::string(what) + ": " + error.debugDescription());
  throw FsError{errnoForError(error), isTransient(error)};
}

bool isTransient(const Error& error) {
  if (error.domain() == kFileProviderErrorDomain) {
    return error.code() == error_code::kServerUnreachable || error.code() == error_code::kNotAuthenticated;
  }
  if (error.domain() == kCocoaErrorDomain) {
    // The extension wraps the cause of a failed upload.
    if (auto cause = error.underlyingError()) return isTransient(*cause);
    return false;
  }
  if (error.domain() == kPOSIXErrorDomain) {
    return error.code() == ETIMEDOUT || error.code() == EHOSTUNREACH || error.code() == ECONNREFUSED ||
           error.code() == ECONNRESET || error.code() == ENETUNREACH || error.code() == EAGAIN;
  }
  if (error.domain() == kURLErrorDomain) return true;  // no answer, or none in time
  // Errors of the service carry the HTTP status.
  long status = error.code();
  if (status >= 500 && status <= 599) return true;
  if (status == 401 || status == 408 || status == 429) return true;
  if (status >= 400 && status <= 499) return false;
  return true;
}

bool isFolder(const Item& item) { return item.contentType() == UTType::folder(); }

std::uint64_t sizeOf(const LocalFilePtr& file) {
  struct stat st {};
  // A null file and a failed fstat both give 0, the same as an empty file.
  if (!file || ::fstat(file->fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::shared_ptr<ItemTemplate> templateOf(const Item& item) {
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = item.itemIdentifier();
  t->parent = item.parentItemIdentifier();
  t->name = item.filename();
  t->caps = item.capabilities();
  t->version = item.itemVersion();
  t->type = item.contentType();
  t->created = item.creationDate();
  t->modified = item.contentModificationDate();
  t->lastUsed = item.lastUsedDate();
  t->size = item.documentSize();
  return t;
}

// The root has no parent and no version. It may be read and written.
std::shared_ptr<ItemTemplate> rootItem() {
  auto root = std::make_shared<ItemTemplate>();
  root->identifier = kRootContainerItemIdentifier;
  root->name = "/";
  root->type = UTType::folder();
  root->caps = capability::kReading | capability::kWriting;
  return root;
}

timespec toTimespec(Date date) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so dates before the epoch need a borrow. For example, -1.5 s
  // gives -1 s and -500000000 ns, which becomes -2 s and 500000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Date fromTimespec(const timespec& ts) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

std::pair<std::string, std::string> splitPath(std::string_view path) {
  auto slash = path.rfind('/');
  // For example, "/a/b" gives {"/a", "b"}, and "/a" gives {"/", "a"}.
  std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  return {parent, std::string(path.substr(slash + 1))};
}

bool isInside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  auto f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  auto d = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [fEnd, dEnd] = std::mismatch(f.begin(), f.end(), d.begin(), d.end());
  // The file must lie strictly below the folder: a path equal to the folder leaves fEnd at f.end()
  // and gives false.
  return dEnd == d.end() && fEnd != f.end();
}

namespace {

// The lower-case form of a code point of the alphabets with simple case
// pairs (Latin, Latin-1, Latin Extended-A, Greek, Cyrillic).
char32_t lowerCase(char32_t c) {
  // For example, 'A' (0x41) becomes 'a' (0x61).
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 32;
  // For example, 0x400 + 80 gives 0x450.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Most of this block pairs an even capital with the odd code after it: 0x100 gives 0x101. In
    // the two oddLower runs the capital is odd: 0x139 gives 0x13A.
    bool upper = oddLower ? (c % 2 == 1) : (c % 2 == 0);
    return upper ? c + 1 : c;
  }
  return c;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

namespace {
// Never the start of an identifier of the service (its identifiers are
// numbers with a kind, or the system's container names).
constexpr std::string_view kLocalFolderPrefix = "corvane.local-folder.";
}  // namespace

// For example, seq 7 gives the prefix followed by "7".
ItemIdentifier localFolderId(std::int64_t seq) { return std::string(kLocalFolderPrefix) + std::to_string(seq); }

bool isLocalFolderId(const ItemIdentifier& identifier) {
  // compare with an offset and count also accepts identifiers shorter than the prefix, and gives
  // false for them.
  return identifier.compare(0, kLocalFolderPrefix.size(), kLocalFolderPrefix) == 0;
}

std::string localTimeNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  // When the text does not fit in 64 bytes, strftime returns 0 and the result is empty.
  return std::string(stamp, std::strftime(stamp, sizeof stamp, format, &local));
}

std::string foldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto byte = static_cast<unsigned char>(name[i]);
    // The length comes from the lead byte: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3, and
    // 11110xxx is 4. Any other lead byte gives 0.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > name.size()) {
      out += name[i++];  // not UTF-8: compared as it is
      continue;
    }
    // The lead byte keeps only its payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid) {
      // Only the lead byte is copied; its trailing bytes are looked at again on the next turns of
      // the loop.
      out += name[i++];
      continue;
    }
    appendUTF8(out, lowerCase(c));
    i += length;
  }
  return out;
}

bool isSameOrWithin(std::string_view path, std::string_view folder) {
  const auto p = foldedName(path);
  const auto f = foldedName(folder);
  // Both paths are folded, so "/A/b" lies within "/a". The check after starts_with keeps "/ab"
  // from counting as within "/a". The folder "/" holds every path that starts with a slash.
  return p.starts_with(f) && (p.size() == f.size() || p[f.size()] == '/' || f == "/");
}

}  // namespace detail

}  // namespace platform::fileprovider::fuse
