/*
 * Builds the extension's view controller, which answers the host with no work: it loads a fresh
 * empty view and takes action and error requests without acting. Controllers come from
 * makePrincipalViewController, with neither nib nor bundle, or from an archive through fromCoder.
 */
#include "corvane/actions/action_view_controller.h"

namespace corvane::actions {
namespace {

// Identifies the extension's own resource bundle; nothing uses it.
class ResourceBundleClass {};

// Every controller logs under the extension's subsystem with the category "action".
platform::Logger makeActionLogger() { return platform::Logger(std::string(kActionLoggerSubsystem), "action"); }

}  // namespace

ActionViewController::ActionViewController(std::optional<std::string> nibName,
                                           std::optional<std::filesystem::path> bundlePath)
    : ActionExtensionViewController(std::move(nibName), std::move(bundlePath)), logger_(makeActionLogger()) {}

// Rebuilds the controller from the nib name and bundle path that the base class decodes; a failed
// decode gives a null pointer.
std::unique_ptr<ActionViewController> ActionViewController::fromCoder(const platform::ui::Coder& coder) {
  auto reference = decode(coder);
  if (!reference) return nullptr;
  return std::make_unique<ActionViewController>(std::move(reference->nibName), std::move(reference->bundlePath));
}

void ActionViewController::prepareForError(const platform::Error&) {}

void ActionViewController::loadView() { setView(std::make_shared<platform::ui::View>()); }

void ActionViewController::prepareForAction(const std::string&, const std::vector<std::string>&) {}

std::unique_ptr<platform::ui::ActionExtensionViewController> makePrincipalViewController() {
  return std::make_unique<ActionViewController>(std::nullopt, std::nullopt);
}

}  // namespace corvane::actions
