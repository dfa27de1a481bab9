// Action URLs and login documents against the in-process File Provider host.

#include <gtest/gtest.h>

#include <fstream>

#include "app_test_support.h"
#include "corvane/app/action_handler.h"
#include "corvane/app/room_list.h"
#include "platform/foundation.h"

using namespace corvane::app;
using namespace corvane::app::testing;
using corvane::common::LoginCallback;

namespace {

class ActionHandlerTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Registered after the base SetUp so it counts only this test's posts. The count sits behind
    // mu_ because the test thread reads it through posted() while pumpUntil runs the queues. Every
    // post is also expected to carry an empty userInfo.
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        kDomainsChangedNotification, [this](const platform::Notification& n) {
          EXPECT_TRUE(n.userInfo.empty());
          std::lock_guard lock(mu_);
          ++posted_;
        });
  }
  void TearDown() override {
    // Removed before the base TearDown because the observer captures this: a post arriving after
    // the fixture is gone would reach a destroyed object.
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    AppFixture::TearDown();
  }

  int posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

  // A handler whose web login the test answers.
  ActionHandler handler() {
    // Nothing signs in by itself: each login the handler starts lands in logins, and the test
    // decides when and how it ends by calling the stored callback.
    return ActionHandler([this](LoginCallback callback) {
      logins.push_back(std::move(callback));
      return true;
    });
  }

  // The ofstream is a temporary, so it is flushed and closed at the end of that statement, and the
  // file is complete before its path is returned.
  std::string writeFile(const std::string& name, const std::string& content) {
    auto path = home.path() / name;
    std::ofstream(path) << content;
    return path.string();
  }

  std::string loginDocument(const std::string& name, const nlohmann::json& dictionary) {
    auto xml = platform::writeXMLPropertyList(dictionary);
    EXPECT_TRUE(xml.ok());
    return writeFile(name, xml.value());
  }

  // Identifiers keep the order in which the host lists its domains, so comparisons here also check
  // order, for example where a remount moves a domain to the end.
  std::vector<std::string> domainIds() {
    std::vector<std::string> ids;
    for (const auto& d : currentDomains()) ids.push_back(d.identifier);
    return ids;
  }

  // Filled in the order the logins were started, so logins[i] belongs to the i-th login URL or
  // document handled.
  std::vector<LoginCallback> logins;

 private:
  std::mutex mu_;
  int posted_ = 0;  // guarded by mu_
  platform::NotificationCenter::ObserverToken observer_;
};

TEST_F(ActionHandlerTest, AnEjectURLRemovesItsDomainAndTellsTheList) {
  addDomainNow({"production-1", "One"});
  addDomainNow({"production-2", "Two"});
  handler().handleActionURLs({"halviskaction://eject/production-2"});
  // The removal finishes asynchronously. The test only knows it is done through the notification,
  // so it pumps until that notification arrives before reading the list.
  ASSERT_TRUE(pumpUntil([&] { return posted() == 1; }));
  EXPECT_EQ(domainIds(), std::vector<std::string>{"production-1"});
  EXPECT_TRUE(logins.empty());
}

TEST_F(ActionHandlerTest, EjectURLsThatNameNoDomainChangeNothing) {
  addDomainNow({"production-1", "One"});
  addDomainNow({"production-9", "Nine"});
  handler().handleActionURLs({
      "halviskaction://eject/",                   // the empty identifier
      "halviskaction://eject",                    // no path at all
      "halviskaction://eject/production-1/more",  // the second slash stays in the identifier
      "halviskaction://eject/x/../production-1",  // dot segments too: no such identifier
      "halviskaction://eject/./production-1",
      "halviskaction://unmount/production-1",     // unknown host
      "halviskaction:///production-1",            // no host
      "halviskaction://eject/production%2D9?x=1#f",  // decoded: production-9, the one that goes
  });
  // Only one of the eight URLs removes anything, so the test waits for exactly one notification.
  // Because URLs are taken in order, the malformed ones handled before it have had their turn by
  // then.
  ASSERT_TRUE(pumpUntil([&] { return posted() == 1; }));
  EXPECT_EQ(domainIds(), std::vector<std::string>{"production-1"});
}

TEST_F(ActionHandlerTest, TwoEjectsOfOneDomainRunAsTwoTasks) {
  // With the domain list failing, each of the two tasks reports on its own.
  addDomainNow({"production-4", "Four"});
  // From here on every list, add and remove fails. Both ejects therefore reach their error path,
  // with no removal racing between them.
  breakDomainRegistry(home.path());
  {
    CapturedStdout out;
    handler().handleActionURLs({"halviskaction://eject/production-4", "halviskaction://eject/production-4"});
    // The error lines are printed by other threads, so the test waits for two of them. restore()
    // puts stdout back before asserting, so gtest's own output is not captured. Whatever else was
    // printed is still collected, which lets the size check catch a third line.
    const auto lines = out.waitForLines(2);
    out.restore();
    ASSERT_EQ(out.lines().size(), 2u);
    for (const auto& line : lines) {
      // rfind with position 0 is a starts-with test. The size check below requires some error text
      // after the prefix.
      EXPECT_EQ(line.rfind("Error handling eject: ", 0), 0u) << line;
      EXPECT_GT(line.size(), std::string("Error handling eject: ").size()) << line;
    }
  }
  EXPECT_EQ(posted(), 0);

  // With a working host one removal wins and only it tells the list.
  fp::host::setStateDirectory(home.path() / "state");
  ASSERT_EQ(domainIds(), std::vector<std::string>{"production-4"});
  handler().handleActionURLs({"halviskaction://eject/production-4", "halviskaction://eject/production-4"});
  // The wait stops as soon as the first notification arrives and the list is empty. The second
  // task finds no domain left to remove.
  ASSERT_TRUE(pumpUntil([&] { return posted() == 1 && domainIds().empty(); }));
}

TEST_F(ActionHandlerTest, WhatDoesNotReadAsALoginDocumentOnlyPrintsTheError) {
  addDomainNow({"production-1", "One"});
  const std::string text = writeFile("notes.txt", "just some words\n");
  const std::vector<std::string> inputs = {
      text,
      "file://" + platform::percentEncode(text, platform::PercentSet::pathAllowed),
      "HALVISKACTION://eject/production-1",  // the scheme must match exactly
      (home.path() / "missing.halviskaction").string(),
      loginDocument("array.halviskaction", nlohmann::json::array({"login", "production-1"})),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    ::testing::internal::CaptureStdout();
    handler().handleActionURLs({input});
    auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(out.empty());
    // The first newline is the last character only when the output is exactly one line ending in a
    // newline.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  }
  EXPECT_TRUE(logins.empty());
  // Queued main-queue work runs before the checks, so a removal or post that had been scheduled
  // would show up here.
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(domainIds(), std::vector<std::string>{"production-1"});
  EXPECT_EQ(posted(), 0);
}

TEST_F(ActionHandlerTest, OnlyALoginDocumentWithATextDomainSignsIn) {
  // In order, these have: a domain that is not a string, no domain, an action other than login, no
  // action, and an action that is not a string. None of them may start a login.
  const std::vector<nlohmann::json> ignored = {
      {{"action", "login"}, {"domain", 7}},
      {{"action", "login"}},
      {{"action", "logout"}, {"domain", "production-1"}},
      {{"domain", "production-1"}},
      {{"action", true}, {"domain", "production-1"}},
  };
  // Each dictionary gets its own file name, so one document never overwrites another.
  int n = 0;
  for (const auto& dictionary : ignored) {
    handler().handleActionURLs({loginDocument("doc" + std::to_string(n++) + ".halviskaction", dictionary)});
  }
  EXPECT_TRUE(logins.empty());

  const auto document = loginDocument("Login to Halvisk.halviskaction",
                                      {{"action", "login"}, {"domain", "production-1"}, {"extra", 1}});
  handler().handleActionURLs({document});
  // One login is started and its callback is not called, so nothing is remounted in this test.
  EXPECT_EQ(logins.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(document));  // left as it was
}

TEST_F(ActionHandlerTest, ACompletedLoginRemountsAndRevealsTheDomain) {
  addDomainNow({"production-1", "One"});
  addDomainNow({"production-5", "Five Room"});
  handler().handleActionURLs({"halviskaction://login/production-5"});
  ASSERT_EQ(logins.size(), 1u);
  // A session is not needed: a login whose profile refresh failed still remounts.
  logins[0](false, nullptr, std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return posted() == 1; }));
  EXPECT_EQ(workspace->revealed(), std::vector<std::string>{mountPointOf("Five Room").string()});
  auto domains = currentDomains();
  // Removed and added again: the same identifier and display name, now last.
  EXPECT_EQ(domains, (std::vector<fp::Domain>{{"production-1", "One"}, {"production-5", "Five Room"}}));
}

TEST_F(ActionHandlerTest, ACancelledOrFailedLoginLeavesTheDomainAlone) {
  addDomainNow({"production-5", "Five"});
  addDomainNow({"production-6", "Six"});
  handler().handleActionURLs({"halviskaction://login/production-5", "halviskaction://login/production-5",
                              "halviskaction://login/production-404"});
  ASSERT_EQ(logins.size(), 3u);
  // Called with true, the login reads as cancelled. The next one fails with an error, and the
  // third names a domain that does not exist. None of these may touch the list.
  logins[0](true, nullptr, std::nullopt);
  logins[1](false, nullptr, platform::Error::withDescription(platform::kURLErrorDomain, -1000, "failed"));
  logins[2](false, nullptr, std::nullopt);  // no such domain: the task ends
  // A sentinel remount shows that the tasks before it had their turn.
  handler().handleActionURLs({"halviskaction://login/production-6"});
  ASSERT_EQ(logins.size(), 4u);
  logins[3](false, nullptr, std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return posted() == 1; }));
  EXPECT_EQ(workspace->revealed(), std::vector<std::string>{mountPointOf("Six").string()});
  // production-5 is still ahead of production-6. A remount would have moved it to the end, as in
  // the completed-login test above.
  EXPECT_EQ(domainIds(), (std::vector<std::string>{"production-5", "production-6"}));
}

TEST_F(ActionHandlerTest, SeveralURLsAreTakenInTheGivenOrder) {
  addDomainNow({"production-1", "One"});
  addDomainNow({"production-2", "Two"});
  addDomainNow({"production-3", "Three"});
  const auto document = loginDocument("l.halviskaction", {{"action", "login"}, {"domain", "production-3"}});
  handler().handleActionURLs({"halviskaction://login/production-1", "halviskaction://eject/production-2", document});
  // Two of the three inputs are logins. The eject does not wait for them, so its notification
  // arrives before either login is answered.
  ASSERT_EQ(logins.size(), 2u);
  ASSERT_TRUE(pumpUntil([&] { return posted() == 1; }));  // the eject
  EXPECT_EQ(domainIds(), (std::vector<std::string>{"production-1", "production-3"}));

  logins[0](false, nullptr, std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return posted() == 2; }));
  // Reveals are recorded in the order the logins complete: One when the first callback runs, then
  // Three when the document's login ends.
  EXPECT_EQ(workspace->revealed(), std::vector<std::string>{mountPointOf("One").string()});
  logins[1](false, nullptr, std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return posted() == 3; }));
  EXPECT_EQ(workspace->revealed(),
            (std::vector<std::string>{mountPointOf("One").string(), mountPointOf("Three").string()}));
}

}  // namespace
