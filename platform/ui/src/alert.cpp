#include "platform/ui/alert.h"

#include <cstdio>
#include <mutex>

namespace platform::ui {
namespace {

// Stands in when no toolkit is installed: the alert goes to standard error
// and the default (first) button answers.
class LoggingAlertPresenter final : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override {
    std::fprintf(stderr, "alert: %s: %s\n", alert.messageText.c_str(), alert.informativeText.c_str());
    return 0;
  }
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

int runModalAlert(const Alert& alert) { return alertPresenter()->runModal(alert); }

}  // namespace platform::ui
