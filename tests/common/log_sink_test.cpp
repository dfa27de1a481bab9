// Every copy of a log line is cleaned of tokens: the one on standard error as
// well as the one in the system log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane/common/log_sink.h"
#include "local_test_support.h"
#include "platform/foundation/logger.h"
#include "platform/foundation/system_log.h"

namespace {

namespace fs = std::filesystem;

// What `write` puts on standard error.
std::string standardErrorOf(const std::function<void()>& write) {
  // Flushing before the swap keeps earlier buffered text out of the capture. The flush after write
  // makes its output land in the temporary file before stderr is restored.
  std::fflush(stderr);
  // The original descriptor is duplicated so it can be put back once the capture ends.
  const int saved = ::dup(STDERR_FILENO);
  std::FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), STDERR_FILENO);
  write();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Rewinding lets everything write appended be read from the start.
  std::rewind(capture);
  std::string text;
  char buffer[4096];
  // The file is read in 4096-byte chunks until fread returns 0.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) text.append(buffer, n);
  std::fclose(capture);
  return text;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LogLines, TokensAreHiddenOnStandardErrorAsInTheSystemLog) {
  corvane::common::testing::ScopedDataHome home;
  const auto logFile = home.path() / "test.log";
  // The system log is routed to a file in the private home so that its copy of each line can be
  // read back after the cases run.
  platform::systemlog::setDestination({false, logFile});
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"framework line", [] { corvane::common::logLine("Authorization: Bearer secret-one-123"); }},
      {"framework debug line",
       [] {
         // Debug lines are written only at debug level; the level is set back to info afterwards.
         corvane::common::setLogLevel(corvane::common::LogLevel::debug);
         corvane::common::logDebug("GET /hub?id=1&access_token=secret-two-456&x=2");
         corvane::common::setLogLevel(corvane::common::LogLevel::info);
       }},
      {"platform logger", [] { platform::Logger("com.corvane.test", "log").error("GET /e?exportToken=secret-three-789"); }},
  };
  // Each case must show the placeholder where the token was, no trace of the secret text, and a
  // trailing newline.
  for (const auto& c : cases) {
    const std::string shown = standardErrorOf(c.write);
    EXPECT_NE(shown.find("<hidden>"), std::string::npos) << c.name << ": " << shown;
    EXPECT_EQ(shown.find("secret-"), std::string::npos) << c.name << ": " << shown;
    EXPECT_EQ(shown.back(), '\n') << c.name;
  }
  // The system log's copy must be cleaned as well. The debug line shows that only the token's
  // value is replaced, and the other query parameters stay.
  const std::string kept = contentsOf(logFile);
  EXPECT_EQ(kept.find("secret-"), std::string::npos) << kept;
  EXPECT_NE(kept.find("debug: GET /hub?id=1&access_token=<hidden>&x=2"), std::string::npos) << kept;
  // The system log is pointed away from logFile before home removes its folder.
  platform::systemlog::setDestination({false, home.path() / "unused.log"});
}

}  // namespace
