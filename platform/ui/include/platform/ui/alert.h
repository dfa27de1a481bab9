// Modal alerts without a toolkit: a message, an informative text, a style and
// button titles; running one answers the index of the button that ended it.
//
// The desktop application installs the Qt presenter
// (`platform::ui::qt::installAlerts()`); tests install a recording one with
// `setAlertPresenter`. Without either, alerts are answered with the first
// button. Every alert is logged (warning level) before it is shown.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

enum class AlertStyle { warning, informational, critical };

struct Alert {
  std::string messageText;
  std::string informativeText;
  AlertStyle style = AlertStyle::warning;
  // In order; the first one is the default button. No titles: one "OK".
  std::vector<std::string> buttonTitles;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Shows the alert modally and returns the index of the pressed button
  // (into `buttonTitles`), or -1 when it was dismissed without one.
  virtual int runModal(const Alert& alert) = 0;
};

void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
// The installed presenter, or the one that logs.
std::shared_ptr<AlertPresenter> alertPresenter();

// The line an alert leaves in the log: `alert "<message>": <informative text>`.
std::string alertLogLine(const Alert& alert);

// Logs `alert` (warning level) and runs it with the installed presenter.
// Call on the main thread.
int runModalAlert(const Alert& alert);

}  // namespace platform::ui
