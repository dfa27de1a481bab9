/*
 * Tests the action extension's view controller and its context. The view loads lazily, once, and
 * stays empty. Preparing for an action or for an error leaves the request open. The logger uses
 * the action category and its own format. Restoring from an archive rejects values of the wrong
 * type, and a context keeps the first way it ended.
 */
#include "corvane/actions/action_view_controller.h"

#include <gtest/gtest.h>

namespace corvane::actions {
namespace {

using platform::ui::ActionExtensionContext;

// With no nib name and no bundle, the view is created on first access with a zero frame.
TEST(ActionViewController, LoadsAPlainEmptyView) {
  ActionViewController controller(std::nullopt, std::nullopt);
  EXPECT_FALSE(controller.isViewLoaded());
  auto view = controller.view();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->subviews().empty());
  EXPECT_EQ(view->frame(), platform::ui::Rect{});
  EXPECT_EQ(controller.view(), view) << "the view is loaded once";
}

TEST(ActionViewController, PreparingForAnyActionOrErrorCompletesNothing) {
  struct Case {
    std::string action;
    std::vector<std::string> items;
  };
  // Two named actions, one with items and one without, plus an empty action on the root
  // identifier; none of them may end the request or add subviews.
  const std::vector<Case> cases = {
      {"com.corvane.Halvisk.Corvane-Drive.CorvaneProvider.ActionRefresh", {"folder-1-2-0", "file-1-3-2"}},
      {"com.corvane.Halvisk.Corvane-Drive.CorvaneProvider.ActionEject", {}},
      {"", {"NSFileProviderRootContainerItemIdentifier"}},
  };
  for (const auto& c : cases) {
    ActionViewController controller(std::string("Main"), std::nullopt);
    auto view = controller.view();
    controller.prepareForAction(c.action, c.items);
    // Preparing neither completes nor cancels the request.
    EXPECT_EQ(controller.extensionContext().state(), ActionExtensionContext::State::open) << c.action;
    EXPECT_EQ(controller.view(), view);
    EXPECT_TRUE(controller.view()->subviews().empty());
  }
  ActionViewController controller(std::nullopt, std::nullopt);
  // An error is taken in without cancelling the request, so cancellationError stays empty.
  controller.prepareForError(platform::Error("NSFileProviderErrorDomain", -1000));
  EXPECT_EQ(controller.extensionContext().state(), ActionExtensionContext::State::open);
  EXPECT_FALSE(controller.extensionContext().cancellationError());
}

TEST(ActionViewController, LoggerHasTheExtensionsSubsystemAndTheActionCategory) {
  ActionViewController controller(std::nullopt, std::nullopt);
  // Checks the subsystem's length as well as its value against the constant.
  EXPECT_EQ(controller.logger().subsystem().size(), 40u);
  EXPECT_EQ(controller.logger().subsystem(), kActionLoggerSubsystem);
  EXPECT_EQ(controller.logger().category(), "action");
  // The formatted line is the subsystem, the category in brackets, the level and the message.
  EXPECT_EQ(controller.logger().format(platform::Logger::Level::error, "x"),
            "com.corvane.Halvisk.CorvaneDrive.Actions[action] error: x");
}

TEST(ActionViewController, RestoresFromAControllerArchiveOnly) {
  platform::ui::Coder good{{{"NSNibName", "ActionViewController"}, {"NSNibBundlePath", "/opt/corvane"}}};
  auto restored = ActionViewController::fromCoder(good);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->nibName(), "ActionViewController");
  EXPECT_EQ(restored->bundlePath(), std::filesystem::path("/opt/corvane"));
  EXPECT_EQ(restored->logger().category(), "action");

  // A missing nib name is accepted. Only a non-object archive, or a key holding a value of the
  // wrong type, is rejected.
  EXPECT_NE(ActionViewController::fromCoder(platform::ui::Coder{}), nullptr) << "an archive without a nib name";
  for (const auto& bad : {nlohmann::json::array({1, 2}), nlohmann::json{{"NSNibName", 5}},
                          nlohmann::json{{"NSNibBundlePath", true}}}) {
    EXPECT_EQ(ActionViewController::fromCoder(platform::ui::Coder{bad}), nullptr) << bad.dump();
  }
}

TEST(ActionExtensionContext, EndsOnceAndKeepsTheFirstEnding) {
  ActionExtensionContext context;
  // The later completeRequest is ignored, so the cancel and its error remain.
  context.cancelRequest(platform::Error("NSCocoaErrorDomain", 3072));
  context.completeRequest();
  EXPECT_EQ(context.state(), ActionExtensionContext::State::cancelled);
  EXPECT_EQ(context.cancellationError()->code(), 3072);
}

// The factory's controller is an ActionViewController with no nib name.
TEST(ActionViewController, PrincipalClassIsTheActionViewController) {
  auto controller = makePrincipalViewController();
  ASSERT_NE(dynamic_cast<ActionViewController*>(controller.get()), nullptr);
  EXPECT_FALSE(controller->nibName());
}

}  // namespace
}  // namespace corvane::actions
