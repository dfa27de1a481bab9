// The Qt presenter of the toolkit-free modal alerts (platform/ui/alert.h).
#pragma once

#include <memory>

#include "platform/ui/alert.h"

namespace platform::ui::qt {

// Shows alerts as application-modal message boxes titled with the
// application's name. Call on the main thread.
class QtAlertPresenter final : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override;
};

// Installs the Qt presenter for every later alert; call on the main thread
// once a QApplication exists.
void installAlerts();

}  // namespace platform::ui::qt
