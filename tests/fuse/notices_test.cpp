// Notices to the user: a log line always, and a desktop notification through
// the session's notification service when a session bus exists (a bus and a
// recorded stand-in of the service started by the test).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "notices.h"
#include "repeated_lines.h"
#include "notification_service.h"

namespace fusetest {
namespace {

using platform::Logger;
using platform::fileprovider::fuse::detail::Notices;

const Logger& testLogger() {
  static const Logger logger("com.corvane.fileprovider", "notices-test");
  return logger;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Notices, AreLoggedAndShownByTheDesktopsNotificationService) {
  corvane::testing::NotificationService desktop;
  ASSERT_TRUE(desktop.ready()) << "no test session bus (dbus-daemon)";
  ::testing::internal::CaptureStderr();
  {
    Notices notices(testLogger(), "Corvane Drive");
    notices.tell(Logger::Level::error, "Kept in the recovery folder", "\"report.txt\" could not be sent");
    notices.tell(Logger::Level::notice, "A conflict copy", "\"notes (conflict 2026-12-13 1405).txt\" beside it");
    notices.flush();
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(logged, "Kept in the recovery folder: \"report.txt\" could not be sent"), 1u) << logged;
  EXPECT_EQ(occurrences(logged, "A conflict copy: "), 1u) << logged;
  ASSERT_TRUE(desktop.waitFor(2));
  auto shown = desktop.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app, "Corvane Drive");
  EXPECT_EQ(shown[0].summary, "Kept in the recovery folder");
  EXPECT_EQ(shown[0].body, "\"report.txt\" could not be sent");
  EXPECT_EQ(shown[0].urgency, 2) << "work that needs the user's eye";
  EXPECT_EQ(shown[1].summary, "A conflict copy");
  EXPECT_EQ(shown[1].urgency, 1);
}

TEST(Notices, WithoutASessionBusAreLogLinesOnly) {
  std::string saved;
  const bool had = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  if (had) saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::testing::internal::CaptureStderr();
  {
    Notices notices(testLogger(), "Corvane Drive");
    notices.tell(Logger::Level::notice, "Made again", "the folder \"Contracts\"");
    notices.flush();
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  if (had) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_EQ(occurrences(logged, "Made again: the folder \"Contracts\""), 1u) << logged;
  EXPECT_EQ(occurrences(logged, "desktop notifications"), 0u) << "no bus is not a failure: " << logged;
}

// A session bus without a notification service (a desktop without one):
// the lines stay, the caller does not wait, and the missing service is
// logged once, not with every notice.
TEST(Notices, ABusWithoutANotificationServiceLeavesTheLinesAndIsToldOnce) {
  corvane::testing::NotificationService bus(false);
  ASSERT_TRUE(bus.ready());
  ::testing::internal::CaptureStderr();
  {
    Notices notices(testLogger(), "Corvane Drive");
    for (int i = 0; i < 3; ++i) notices.tell(Logger::Level::error, "Kept in the recovery folder", "file " + std::to_string(i));
    notices.flush();
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(logged, "Kept in the recovery folder: file "), 3u) << logged;
  EXPECT_EQ(occurrences(logged, "desktop notifications are not available"), 1u) << logged;
  EXPECT_TRUE(bus.shown().empty());
}

// A storm of failures of one kind (thousands of changes retried while the
// service cannot be reached) is one line with its context, not one a
// failure; another kind still gets its own line.
TEST(RepeatedFailures, AreOneLineAMinuteOfEachKind) {
  platform::fileprovider::fuse::detail::RepeatedLines lines;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    lines.log(testLogger(), Logger::Level::notice, "retry -1004",
              "the change of \"f" + std::to_string(i) + ".bin\" is tried again: unreachable");
  }
  lines.log(testLogger(), Logger::Level::error, "refused removal 23002",
            "the service refused to remove \"gone\": Folder not found or deleted");
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(out, "\n"), 2u) << out;
  EXPECT_EQ(occurrences(out, "the change of \"f0.bin\" is tried again"), 1u) << out;
  EXPECT_EQ(occurrences(out, "the service refused to remove \"gone\""), 1u) << out;
}

}  // namespace
}  // namespace fusetest
