/*
 * Tests the logging pieces. Raw integers map to LogLevel values and names. FilteringLogger
 * forwards to its sink only lines at least as severe as its minimum. FilteringLogger and
 * NullLogger never call the message-building closure of a dropped line. PrintLogger writes UTC
 * timestamps with milliseconds, one whole line per message, and hides access tokens.
 */
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/logging.h"
#include "recording_logger.h"

namespace hubclient {
namespace {

using testing::RecordingLogger;

TEST(LogLevelTest, RawValuesAndNames) {
  struct Case {
    int raw;
    std::optional<LogLevel> level;
    const char* name;
  };
  // Raw values 1 to 4 map in order from error to debug. 0, 5 and -1 lie outside that range and
  // give nullopt.
  const std::vector<Case> cases = {
      {0, std::nullopt, nullptr},          {1, LogLevel::error, "error"}, {2, LogLevel::warning, "warning"},
      {3, LogLevel::info, "info"},         {4, LogLevel::debug, "debug"}, {5, std::nullopt, nullptr},
      {-1, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(logLevelFromRawValue(c.raw), c.level);
    if (c.level) {
      EXPECT_EQ(toString(*c.level), c.name);
    }
  }
}

TEST(FilteringLoggerTest, PassesOnlyLevelsAtLeastAsSevereAndNeverBuildsDroppedText) {
  const std::vector<LogLevel> all = {LogLevel::error, LogLevel::warning, LogLevel::info, LogLevel::debug};
  for (LogLevel min : all) {
    SCOPED_TRACE(std::string(toString(min)));
    auto sink = std::make_shared<RecordingLogger>();
    FilteringLogger logger(min, sink);
    int built = 0;
    for (LogLevel level : all) {
      logger.log(level, [&] {
        ++built;
        return std::string(toString(level));
      });
    }
    std::vector<std::pair<LogLevel, std::string>> expected;
    for (LogLevel level : all) {
      // A lower raw value is more severe. With min = warning (2), only error (1) and warning (2)
      // are expected at the sink.
      if (static_cast<int>(level) <= static_cast<int>(min)) expected.emplace_back(level, std::string(toString(level)));
    }
    EXPECT_EQ(sink->lines(), expected);
    // built counts calls of the closure. Matching the number of passed lines shows the closure
    // runs only for lines that are kept.
    EXPECT_EQ(built, static_cast<int>(expected.size())) << "a dropped line built its text";
  }
}

TEST(NullLoggerTest, NeverBuildsTheMessage) {
  NullLogger logger;
  bool built = false;
  logger.log(LogLevel::error, [&] {
    built = true;
    return std::string("x");
  });
  EXPECT_FALSE(built);
}

TEST(PrintLoggerTest, FormatsUtcWithMillisecondsWhateverTheLocalZone) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  // The zone has a half-hour offset, so a formatter that used local time would shift the expected
  // text by five and a half hours.
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, so a local-time slip would show
  tzset();
  using namespace std::chrono;
  const system_clock::time_point t = system_clock::time_point(seconds(1796800193)) + milliseconds(123);
  EXPECT_EQ(PrintLogger::formatTimestamp(t), "2026-12-09T07:09:53.123Z");
  EXPECT_EQ(PrintLogger::formatTimestamp(system_clock::time_point(seconds(1796800193)) + milliseconds(7)),
            "2026-12-09T07:09:53.007Z");
  // One millisecond before the epoch must land in the previous second with .999. The fraction
  // therefore has to be floored, not truncated toward zero.
  EXPECT_EQ(PrintLogger::formatTimestamp(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
  // TZ is restored, or unset if it was absent, so later tests in the same process see the original
  // zone.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PrintLoggerTest, WritesOneWholeLinePerMessage) {
  std::vector<std::string> written;
  // Each writer call is checked against a regex anchored at both ends, which shows that one call
  // carries exactly one complete line with its trailing newline.
  PrintLogger logger([&](std::string_view line) { written.emplace_back(line); });
  logger.log(LogLevel::warning, "Partial message received. Here be dragons...");
  logger.log(LogLevel::debug, [] { return std::string("Payload contains ") + "2" + " message(s)"; });
  ASSERT_EQ(written.size(), 2u);
  const std::regex line1(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z warning: Partial message received\. Here be dragons\.\.\.\n$)");
  const std::regex line2(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z debug: Payload contains 2 message\(s\)\n$)");
  EXPECT_TRUE(std::regex_match(written[0], line1)) << written[0];
  EXPECT_TRUE(std::regex_match(written[1], line2)) << written[1];
}

TEST(PrintLoggerTest, DefaultLoggerPrintsToStandardOutputWithoutTokens) {
  ::testing::internal::CaptureStdout();
  PrintLogger().log(LogLevel::error, "Keep alive send error");
  // The default writer goes to standard output, captured here. The access_token value must appear
  // as <hidden> while the parameters on either side of it stay intact.
  PrintLogger().log(LogLevel::error, "GET /hub?id=1&access_token=secret-42&x=2 failed");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(^\S+Z error: Keep alive send error\n\S+Z error: GET /hub\?id=1&access_token=<hidden>&x=2 failed\n$)")))
      << out;
}

}  // namespace
}  // namespace hubclient
