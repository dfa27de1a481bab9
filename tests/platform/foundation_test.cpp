#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/foundation.h"
#include "platform/foundation/file.h"

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Error, DescriptionAndUnderlyingError) {
  auto e = Error::withDescription(kURLErrorDomain, url_error::kTimedOut, "timed out");
  EXPECT_EQ(e.localizedDescription(), "timed out");
  EXPECT_TRUE(e.is(kURLErrorDomain, -1001));
  Error bare("com.example", 7);
  EXPECT_EQ(bare.localizedDescription(), "The operation couldn\u2019t be completed. (com.example error 7.)");
  bare.setUnderlyingError(e);
  ASSERT_TRUE(bare.underlyingError());
  EXPECT_EQ(bare.underlyingError()->code(), -1001);
  EXPECT_EQ(posixError(ENOENT).domain(), kPOSIXErrorDomain);
}

TEST(NotificationCenter, DeliversByNameAndStopsAfterRemoval) {
  NotificationCenter center;
  int a = 0, all = 0;
  std::string seenKey;
  auto ta = center.addObserver("A", [&](const Notification& n) {
    ++a;
    seenKey = n.userInfo.value("key", "");
  });
  auto tall = center.addObserver("", [&](const Notification&) { ++all; });
  center.post("A", {{"key", "value"}});
  center.post("B");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(all, 2);
  EXPECT_EQ(seenKey, "value");
  center.removeObserver(ta);
  center.post("A");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(all, 3);
  center.removeObserver(tall);
}

TEST(NotificationCenter, ObserverMayRemoveItselfAndQueuesGetAsyncDelivery) {
  NotificationCenter center;
  int calls = 0;
  NotificationCenter::ObserverToken self;
  self = center.addObserver("N", [&](const Notification&) {
    ++calls;
    center.removeObserver(self);
  });
  center.post("N");
  center.post("N");
  EXPECT_EQ(calls, 1);

  auto queue = dispatch::makeSerialQueue("test.notifications");
  dispatch::Semaphore delivered;
  std::atomic<bool> onQueue{false};
  auto t = center.addObserver("Q", [&](const Notification&) {
    onQueue = queue->isCurrent();
    delivered.signal();
  }, queue);
  std::thread([&] { center.post("Q"); }).join();
  ASSERT_TRUE(delivered.waitFor(5s));
  EXPECT_TRUE(onQueue);
  center.removeObserver(t);
}

TEST(NotificationCenter, ConcurrentPostAndRemoveIsSafe) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) center.post("X");
  });
  for (int i = 0; i < 200; ++i) {
    auto t = center.addObserver("X", [&](const Notification&) { calls.fetch_add(1); });
    center.removeObserver(t);
  }
  stop = true;
  poster.join();
  int after = calls.load();
  center.post("X");
  EXPECT_EQ(calls.load(), after);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-test-" + makeUUID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using BundleTest = TempDir;

TEST_F(BundleTest, ReadsInfoDictionaryFromPropertyList) {
  auto path = dir_ / "Info.plist";
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>HalviskBaseAPIURL</key><string>https://api.example.test/v1</string>
  <key>CFBundleIdentifier</key><string>com.corvane.test</string>
  <key>Count</key><integer>3</integer>
  <key>Flag</key><true/>
</dict></plist>)";
  auto bundle = Bundle::fromFile(path);
  EXPECT_EQ(bundle.string("HalviskBaseAPIURL"), "https://api.example.test/v1");
  EXPECT_EQ(bundle.bundleIdentifier(), "com.corvane.test");
  EXPECT_EQ(bundle.infoDictionary()["Count"], 3);
  EXPECT_EQ(bundle.infoDictionary()["Flag"], true);
  EXPECT_FALSE(bundle.string("Count"));
  EXPECT_FALSE(bundle.string("Missing"));
  EXPECT_TRUE(Bundle::fromFile(dir_ / "absent.plist").infoDictionary().empty());
}

TEST_F(BundleTest, PropertyListRoundTripAndRejectsGarbage) {
  nlohmann::json value = {{"action", "login"}, {"domain", "production-42"}, {"n", -5}, {"list", {1, "two", false}}};
  auto xml = writeXMLPropertyList(value);
  ASSERT_TRUE(xml.ok());
  auto back = parsePropertyList(*xml);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, value);
  EXPECT_FALSE(parsePropertyList("not a plist at all").ok());
  EXPECT_FALSE(parsePropertyList("").ok());
  EXPECT_FALSE(writeXMLPropertyList(nlohmann::json{{"x", nullptr}}).ok());
}

TEST_F(BundleTest, GroupContainerLivesUnderXdgDataHomeWithPrivateMode) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  auto c = applicationGroupContainer("QZ4T7MB2KD.com.corvane.Halvisk.CorvaneCommon");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, dir_ / "QZ4T7MB2KD.com.corvane.Halvisk.CorvaneCommon");
  struct stat st {};
  ASSERT_EQ(::stat(c->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(applicationGroupContainer("../escape"));
  EXPECT_FALSE(applicationGroupContainer(""));
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST(Value, TruthinessOfNumbersAndTexts) {
  using nlohmann::json;
  const std::vector<std::pair<json, bool>> cases = {
      {1, true},          {0, false},         {-1, true},          {0.5, true},       {0.0, false},
      {true, true},       {false, false},     {"Y", true},         {"yes", true},     {"YES", true},
      {"t", true},        {"true", true},     {"True", true},      {"  \t\nT", true}, {" yes", true},
      {" 1", true},       {"1", true},        {"9", true},         {"10", true},      {"0", false},
      {"01", false},      {"N", false},       {"no", false},       {"false", false},  {"", false},
      {"   ", false},     {"-1", false},      {"+1", false},       {"abc", false},    {nullptr, false},
      {json::array({1}), false},              {json::object({{"a", 1}}), false},   {std::uint64_t{1} << 63, true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(boolValue(value), expected) << value.dump();
}

TEST(Value, IntegerOfNumbersAndTexts) {
  using nlohmann::json;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {42, 42},
      {-7, -7},
      {true, 1},
      {false, 0},
      {3.9, 3},
      {-3.9, -3},
      {1e30, kMax},
      {-1e30, kMin},
      {std::uint64_t{1} << 63, kMax},
      {"42", 42},
      {"  \t-42", -42},
      {"+8", 8},
      {"12abc", 12},
      {"7.9", 7},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {" - 5", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"123456789012345678901234567890", kMax},
      {nullptr, 0},
      {json::array({5}), 0},
      {json::object({{"a", 5}}), 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(integerValue(value), expected) << value.dump();
}

TEST(UUID, CanonicalUpperCaseAndUnique) {
  auto a = makeUUID(), b = makeUUID();
  EXPECT_TRUE(isUUID(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'f') << a;
  EXPECT_FALSE(isUUID("20708AF2-E59E-95A3-2F27-0B179F056F6"));
  EXPECT_TRUE(isUUID("20708AF2-E59E-95A3-2F27-0B179F056F6C"));
}

TEST(ServiceTimestamp, ParsesLocalTimeAndRejectsOtherText) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto t = parseServiceTimestamp("2024-02-29T13:45:07.123");
  ASSERT_TRUE(t);
  // 12:45:07.123 UTC (Berlin is UTC+1 in winter).
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), 1709210707123LL);
  EXPECT_EQ(formatServiceTimestamp(*t), "2024-02-29T13:45:07.123");
  for (const char* bad : {"", "2024-02-30T13:45:07.123", "2023-02-29T00:00:00.000", "2024-13-01T00:00:00.000",
                          "2024-01-01 00:00:00.000", "2024-01-01T24:00:00.000", "2024-01-01T00:00:00",
                          "2024-01-01T00:00:00.1234", "2024-01-01T00:00:00.12x", "x024-01-01T00:00:00.000"}) {
    EXPECT_FALSE(parseServiceTimestamp(bad)) << bad;
  }
  unsetenv("TZ");
  tzset();
}

// Wall times in several zones, away from and next to a change of offset
// (where the answer comes from mktime), with their instants in ms since 1970.
TEST(ServiceTimestamp, ParsesWallTimesOfManyZones) {
  struct Case {
    const char* zone;
    const char* text;
    long long millis;
  };
  const Case cases[] = {
      {"UTC", "1970-01-01T00:00:00.000", 0LL},
      {"UTC", "1969-12-31T23:59:59.999", -1LL},
      {"UTC", "2000-02-29T23:59:59.500", 951868799500LL},
      {"Europe/Berlin", "2024-07-15T08:30:00.250", 1721025000250LL},
      {"Europe/Berlin", "2024-01-15T08:30:00.250", 1705303800250LL},
      {"Europe/Berlin", "1901-06-01T12:00:00.000", -2164366800000LL},
      {"Europe/Berlin", "2024-03-31T03:30:00.000", 1711848600000LL},
      {"Europe/Berlin", "2024-03-31T01:59:59.999", 1711846799999LL},
      {"America/New_York", "2024-11-03T12:00:00.001", 1730653200001LL},
      {"America/New_York", "1999-12-31T23:59:59.999", 946702799999LL},
      {"Asia/Kolkata", "2024-05-01T10:00:00.000", 1714537800000LL},
      {"Pacific/Chatham", "2024-06-01T00:00:00.000", 1717154100000LL},
      {"Australia/Lord_Howe", "2024-01-01T12:00:00.000", 1704070800000LL},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    auto t = parseServiceTimestamp(c.text);
    ASSERT_TRUE(t) << c.zone << " " << c.text;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), c.millis)
        << c.zone << " " << c.text;
    EXPECT_EQ(formatServiceTimestamp(*t), c.text) << c.zone;
  }
  // A skipped and a repeated hour: whatever mktime makes of them.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  for (const char* text : {"2024-03-31T02:30:00.000", "2024-10-27T02:30:00.000"}) {
    std::tm tm{};
    ASSERT_TRUE(strptime(text, "%Y-%m-%dT%H:%M:%S", &tm));
    tm.tm_isdst = -1;
    auto t = parseServiceTimestamp(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), std::mktime(&tm)) << text;
  }
  // Zones, other fractions and other separators are not the service's format.
  for (const char* bad : {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.000+01:00", "2024-01-01T00:00:00+01:00",
                          "2024-01-01T00:00:00.5", "2024-01-01T00:00:00.12", "2024-01-01T00:00:00,000",
                          "2024-1-01T00:00:00.000", "2024-01-01T00:60:00.000", "2024-01-01T00:00:60.000",
                          "2024-04-31T00:00:00.000", "2024-00-10T00:00:00.000", "2024-01-00T00:00:00.000",
                          " 2024-01-01T00:00:00.000", "2024-01-01T00:00:00.000 "}) {
    EXPECT_FALSE(parseServiceTimestamp(bad)) << bad;
  }
  unsetenv("TZ");
  tzset();
}

TEST(URL, ComponentsOriginAndPercentCoding) {
  auto u = URLComponents::parse("https://Login.Example.TEST:443/a/b%20c?x=1&y=%2F#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->query, "x=1&y=%2F");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "https://login.example.test");
  auto local = URLComponents::parse("http://127.0.0.1:8080/login");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->origin(), "http://127.0.0.1:8080");
  EXPECT_FALSE(URLComponents::parse("not a url"));
  EXPECT_FALSE(URLComponents::parse("/relative/path"));
  // Dot segments are kept as written, not resolved.
  auto dots = URLComponents::parse("halviskaction://eject/x/../production-2/./a");
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->host, "eject");
  EXPECT_EQ(dots->path, "/x/../production-2/./a");

  EXPECT_EQ(percentEncode("abc-._~XYZ09"), "abc-._~XYZ09");
  EXPECT_EQ(percentEncode("a b/c?d&e=\xC3\xA9"), "a%20b%2Fc%3Fd%26e%3D%C3%A9");
  EXPECT_EQ(percentEncode("a b/c?d", PercentSet::pathAllowed), "a%20b/c%3Fd");
  EXPECT_EQ(percentEncode("a/c?d", PercentSet::queryAllowed), "a/c?d");
  EXPECT_EQ(percentDecode("a%20b%2fc%C3%A9"), "a b/c\xC3\xA9");
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("abc%2"));
  EXPECT_FALSE(percentDecode("%zz"));
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64Encode(plain), encoded) << plain;
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
  // Long input stays on one line.
  EXPECT_EQ(base64Encode(std::string(300, 'x')).find('\n'), std::string::npos);
}

using FileTest = TempDir;

TEST_F(FileTest, AtomicReplaceWritesAPrivateFileAndReadsBack) {
  auto path = dir_ / "store";
  ASSERT_EQ(replaceFileAtomically(path, "first"), 0);
  ASSERT_EQ(replaceFileAtomically(path, std::string("sec\0ond", 7)), 0);
  EXPECT_EQ(readRegularFile(path), std::string("sec\0ond", 7));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, FailuresAreReportedAndLeaveNothingBehind) {
  EXPECT_FALSE(readRegularFile(dir_ / "missing"));
  EXPECT_FALSE(readRegularFile(dir_));  // a folder is not a regular file
  EXPECT_EQ(replaceFileAtomically(dir_ / "no-such-folder" / "f", "x"), ENOENT);
  fs::create_directory(dir_ / "occupied");
  EXPECT_NE(replaceFileAtomically(dir_ / "occupied", "x"), 0);  // a folder stands in the way
  EXPECT_TRUE(fs::is_directory(dir_ / "occupied"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// --- The system log ---------------------------------------------------------

namespace {

class SystemLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "systemlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    systemlog::setDestination({false, root_ / "unused.log"});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path root_;
};

TEST_F(SystemLogTest, TheJournalWhenTheSystemLogSocketIsThereElseAFileOfTheUsersStateFolder) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string before = saved ? saved : "";
  ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  auto none = systemlog::chooseDestination("corvane-provider", root_ / "no-socket");
  EXPECT_FALSE(none.journal);
  EXPECT_EQ(none.file, root_ / "state" / "corvane" / "corvane-provider.log");
  std::ofstream(root_ / "plain-file");
  EXPECT_FALSE(systemlog::chooseDestination("corvane-provider", root_ / "plain-file").journal);

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (root_ / "log").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(systemlog::chooseDestination("corvane-provider", root_ / "log").journal);
  ::close(fd);

  // Without XDG_STATE_HOME: the home's ".local/state".
  ::unsetenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(systemlog::logFile("corvane-drive"), fs::path(home) / ".local/state/corvane/corvane-drive.log");
  }
  if (saved) ::setenv("XDG_STATE_HOME", before.c_str(), 1);
}

TEST_F(SystemLogTest, LoggerLinesLandInTheLogFileWithTimeProgramAndLevelAndWithoutSecrets) {
  const auto file = root_ / "state" / "corvane" / "test.log";
  systemlog::setDestination({false, file});
  Logger("com.corvane.fileprovider", "fuse").error("upload of draft.txt failed");
  systemlog::write(Logger::Level::notice, "GET /export?exportToken=abc123&clientToken=def456&raw=true");
  systemlog::write(Logger::Level::info, "Authorization: Bearer eyJhbGciOi.secret.part");
  const std::string text = read(file);
  // The level once: the system log names it.
  EXPECT_NE(text.find("] error: com.corvane.fileprovider[fuse] upload of draft.txt failed\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[" + std::to_string(::getpid()) + "] "), std::string::npos) << text;
  EXPECT_NE(text.find("exportToken=<hidden>&clientToken=<hidden>&raw=true"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJhbGciOi"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  // The folder and the file are the user's own.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SystemLogTest, AFullLogFileIsMovedAsideBeforeTheNextLines) {
  const auto file = root_ / "full.log";
  std::ofstream(file) << std::string(1 << 20, 'x');
  systemlog::setDestination({false, file});
  systemlog::write(Logger::Level::notice, "after the move");
  EXPECT_EQ(fs::file_size(root_ / "full.log.1"), std::uintmax_t{1} << 20);
  EXPECT_NE(read(file).find("after the move"), std::string::npos);
  EXPECT_LT(fs::file_size(file), 200u);
}

TEST(SystemLog, SecretsAreHiddenWhereverTheyStand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no secret here", "no secret here"},
      {"Bearer abc", "Bearer <hidden>"},
      {"Cookie: x-vantorel-hubbearer=tok; other=1", "Cookie: x-vantorel-hubbearer=<hidden>; other=1"},
      {"ws://h/hub?id=1&access_token=tok&x=2", "ws://h/hub?id=1&access_token=<hidden>&x=2"},
      {"{\"access_token\":\"tok\",\"x\":1}", "{\"access_token\":\"<hidden>\",\"x\":1}"},
      {"Bearer a and Bearer b", "Bearer <hidden> and Bearer <hidden>"},
      {"Bearer ", "Bearer "},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(systemlog::withoutSecrets(line), expected) << line;
}

}  // namespace
