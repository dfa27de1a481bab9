// The principal view controller of the HalviskActions extension. The host
// builds it when the user picks one of the provider's actions in the file
// manager; it shows an empty view and performs nothing, so the request stays
// open until the host or the user dismisses it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/logger.h"
#include "platform/ui/action_extension.h"

namespace corvane::actions {

// Subsystem of the extension's log lines.
inline constexpr std::string_view kActionLoggerSubsystem = "com.corvane.Halvisk.CorvaneDrive.Actions";

class ActionViewController : public platform::ui::ActionExtensionViewController {
 public:
  ActionViewController(std::optional<std::string> nibName, std::optional<std::filesystem::path> bundlePath);

  // Restores a controller from an archive; nothing when the archive is not a
  // view controller's.
  static std::unique_ptr<ActionViewController> fromCoder(const platform::ui::Coder& coder);

  void prepareForError(const platform::Error& error) override;
  void loadView() override;
  void prepareForAction(const std::string& actionIdentifier, const std::vector<std::string>& itemIdentifiers) override;

  const platform::Logger& logger() const { return logger_; }

 private:
  platform::Logger logger_;
};

// The extension's principal class, as the host instantiates it.
std::unique_ptr<platform::ui::ActionExtensionViewController> makePrincipalViewController();

}  // namespace corvane::actions
