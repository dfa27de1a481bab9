/*
 * Implements UUIDs, Base64, the service's local-time stamps and property-list conversion. A time
 * stamp is checked field by field, then turned into an instant by localTimeToInstant, which skips
 * mktime when the zone's offset is steady around the date and remembers the last such day per
 * thread. Property lists go through libplist: toJson copies a parsed tree into JSON, and fromJson
 * builds a tree from JSON held by unique_ptrs. Both directions report failure as a Cocoa-domain
 * error with code 3840.
 */
#include <plist/plist.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

#include "platform/foundation/misc.h"

namespace platform {

std::string makeUUID() {
  // Each thread seeds its own 64-bit Mersenne twister once, from eight random_device draws, so
  // calls need no lock. Two engine outputs fill the 16 bytes, lowest byte first.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    std::uint64_t r = engine();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  // The top four bits of byte 6 become 0100 and the top two bits of byte 8 become 10, so the third
  // group always starts with 4 and the fourth with 8, 9, A or B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters: "Man" packs to 0x4D616E and encodes as
  // "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "="; "M" encodes as "TQ==".
  if (std::size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes must sit at offsets 8, 13, 18 and 23 (groups of 8-4-4-4-12); the version and variant
    // digits are not checked.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

namespace {

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  // A sign, a space or text that ends too soon gives nothing, so " 5" in a two-digit field is
  // refused.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parseServiceTimestamp checks the month before it calls this.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1 January 1970 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Counting years from March puts the leap day last. 1970-01-01 gives 0 and 2001-01-01 gives
  // 11323, which is kPlistEpochOffset / 86400.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local zone's offset from UTC at an instant. localtime_r works from the
// zone the process last loaded (it does not look at the zone file again, as
// mktime does on every call when TZ is unset).
std::optional<long> localOffsetAt(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // tm_gmtoff is the zone's offset east of UTC in seconds, for example 3600 at UTC+1.
  return tm.tm_gmtoff;
}

// The instant at which local clocks show the given wall time, as mktime
// answers it with the daylight-saving flag left to the zone. Away from a
// change of the zone's offset (the same offset two days before and two days
// after) the wall time names exactly one instant, found without mktime; near
// a change (a skipped or repeated hour) mktime decides as before. Each thread
// remembers the last day found clear of changes, so that most stamps cost one
// conversion; the instant is checked against the zone every time.
std::optional<std::time_t> localTimeToInstant(int year, int month, int day, int hour, int minute, int second) {
  constexpr std::int64_t kDay = 86400;
  struct ClearDay {
    std::int64_t day = 0;
    long offset = 0;
    bool known = false;
  };
  thread_local ClearDay clear;
  const std::int64_t days = daysFromCivil(year, month, day);
  // wall counts the wall time as if it were UTC; subtracting the offset gives the instant, so
  // 12:00 at offset 3600 is 11:00 UTC.
  const std::int64_t wall = days * kDay + hour * 3600 + minute * 60 + second;
  // On the remembered day its offset is reused, but the instant's own offset is still checked; a
  // mismatch falls through to the full check.
  if (clear.known && clear.day == days) {
    const auto instant = static_cast<std::time_t>(wall - clear.offset);
    if (localOffsetAt(instant) == clear.offset) return instant;
  }
  auto before = localOffsetAt(static_cast<std::time_t>(wall - 2 * kDay));
  auto after = localOffsetAt(static_cast<std::time_t>(wall + 2 * kDay));
  // When the offsets two days either side match and the instant agrees with them, no offset change
  // touches this day. The wall time then names one instant, and the day is remembered.
  if (before && after && *before == *after) {
    const auto instant = static_cast<std::time_t>(wall - *before);
    if (localOffsetAt(instant) == before) {
      clear = {days, *before, true};
      return instant;
    }
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // tm_isdst -1 lets mktime pick the daylight-saving flag; in a skipped or repeated hour, its
  // choice decides the instant.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // -1 is also a real instant, one second before the epoch. Only a wall time on 31 December 1969
  // is let through as that instant; any other -1 is taken as failure.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return std::nullopt;
  return t;
}

}  // namespace

std::optional<SystemTime> parseServiceTimestamp(std::string_view text) {
  // yyyy-MM-dd'T'HH:mm:ss.SSS
  if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.') {
    return std::nullopt;
  }
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  auto millis = digits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  // daysInMonth runs only once the month is known to be 1 to 12. The 29th of February passes only
  // in leap years, and second 60 is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  auto t = localTimeToInstant(*year, *month, *day, *hour, *minute, *second);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*t) + std::chrono::milliseconds(*millis);
}

std::string formatServiceTimestamp(SystemTime time) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Before the epoch ms % 1000 is negative: -1 ms gives secs 0 and frac -1, which becomes secs -1
  // and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return text;
}

namespace {

// Seconds between 1 January 1970 and the property-list epoch, 1 January 2001.
constexpr std::int64_t kPlistEpochOffset = 978307200;

nlohmann::json toJson(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v != 0;
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // Negative integers are stored as their two's complement.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
      return v;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_STRING: {
      char* v = nullptr;
      plist_get_string_val(node, &v);
      std::string s = v ? v : "";
      std::free(v);
      return s;
    }
    case PLIST_DATA: {
      char* v = nullptr;
      std::uint64_t n = 0;
      plist_get_data_val(node, &v, &n);
      std::string s = base64Encode(std::string_view(v ? v : "", static_cast<std::size_t>(n)));
      std::free(v);
      return s;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Only whole seconds are used and the microseconds are dropped. sec counts from the
      // property-list epoch, so 0 prints as 2001-01-01T00:00:00Z.
      std::time_t t = static_cast<std::time_t>(sec + kPlistEpochOffset);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
      return std::string(text);
    }
    case PLIST_ARRAY: {
      auto arr = nlohmann::json::array();
      std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) arr.push_back(toJson(plist_array_get_item(node, i)));
      return arr;
    }
    case PLIST_DICT: {
      auto obj = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // A null value marks the end; the key buffer is freed on every pass, including the last.
        plist_dict_next_item(node, it, &key, &value);
        if (value == nullptr) {
          std::free(key);
          break;
        }
        obj[key ? key : ""] = toJson(value);
        std::free(key);
      }
      std::free(it);
      return obj;
    }
    default:
      return nullptr;
  }
}

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<PlistPtr> fromJson(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return PlistPtr(plist_new_bool(v.get<bool>() ? 1 : 0));
    case nlohmann::json::value_t::number_integer:
      // A negative integer goes in as its two's complement, which toJson turns back into the same
      // negative value.
      return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(v.get<std::int64_t>())));
    case nlohmann::json::value_t::number_unsigned:
      return PlistPtr(plist_new_uint(v.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return PlistPtr(plist_new_real(v.get<double>()));
    case nlohmann::json::value_t::string:
      return PlistPtr(plist_new_string(v.get_ref<const std::string&>().c_str()));
    case nlohmann::json::value_t::array: {
      PlistPtr arr(plist_new_array());
      for (const auto& item : v) {
        auto child = fromJson(item);
        // A child that cannot be converted, such as a JSON null at any depth, fails the whole
        // value; the partial tree is freed by its PlistPtr.
        if (!child) return std::nullopt;
        // release hands the child to the container, which owns it from then on, so it is not freed
        // twice.
        plist_array_append_item(arr.get(), child->release());
      }
      return arr;
    }
    case nlohmann::json::value_t::object: {
      PlistPtr dict(plist_new_dict());
      for (const auto& [key, item] : v.items()) {
        auto child = fromJson(item);
        if (!child) return std::nullopt;
        plist_dict_set_item(dict.get(), key.c_str(), child->release());
      }
      return dict;
    }
    default:
      return std::nullopt;
  }
}

Error plistError(const char* what) {
  return Error::withDescription(kCocoaErrorDomain, 3840, what);  // property-list read/write error
}

}  // namespace

Result<nlohmann::json> parsePropertyList(std::string_view bytes) {
  // Empty input, and input too long for libplist's 32-bit length, are refused before parsing.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return plistError("The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return plistError("The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  // owner frees the whole tree when the function returns, after toJson has copied everything out.
  PlistPtr owner(root);
  return toJson(root);
}

Result<std::string> writeXMLPropertyList(const nlohmann::json& value) {
  auto root = fromJson(value);
  if (!root) return plistError("The value can\u2019t be written as a property list.");
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root->get(), &xml, &length);
  if (xml == nullptr) return plistError("The value can\u2019t be written as a property list.");
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

}  // namespace platform
