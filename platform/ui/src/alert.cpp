#include "platform/ui/alert.h"

#include <mutex>

#include "platform/foundation/logger.h"

namespace platform::ui {
namespace {

// Stands in when no toolkit is installed: the alert is only logged (as
// every alert is) and the default (first) button answers.
class LoggingAlertPresenter final : public AlertPresenter {
 public:
  int runModal(const Alert&) override { return 0; }
};

std::mutex gAlertMu;
std::shared_ptr<AlertPresenter> gPresenter;  // guarded by gAlertMu

}  // namespace

void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
  std::lock_guard lock(gAlertMu);
  gPresenter = std::move(presenter);
}

std::shared_ptr<AlertPresenter> alertPresenter() {
  std::lock_guard lock(gAlertMu);
  if (!gPresenter) gPresenter = std::make_shared<LoggingAlertPresenter>();
  return gPresenter;
}

std::string alertLogLine(const Alert& alert) {
  std::string line = "alert \"" + alert.messageText + "\"";
  if (!alert.informativeText.empty()) line += ": " + alert.informativeText;
  return line;
}

int runModalAlert(const Alert& alert) {
  // What the user was told stays in the log after the alert is gone.
  static const auto* log = new Logger("com.corvane.ui", "alert");
  log->warning(alertLogLine(alert));
  return alertPresenter()->runModal(alert);
}

}  // namespace platform::ui
