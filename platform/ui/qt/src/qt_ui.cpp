/*
 * Installs the Qt web login window factory, and makes each main-queue wakeup post a queued drain
 * onto the Qt event loop.
 */
#include <QCoreApplication>
#include <QMetaObject>

#include "platform/dispatch.h"
#include "platform/ui/qt.h"
#include "web_login_window.h"

namespace platform::ui::qt {

void install() {
  setWebLoginWindowFactory([] { return std::make_unique<QtWebLoginWindow>(); });
  dispatch::setMainQueueWakeup([] {
    // Wakeups are dropped until a QApplication exists.
    if (QCoreApplication::instance() == nullptr) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { dispatch::drainMainQueue(); }, Qt::QueuedConnection);
  });
}

}  // namespace platform::ui::qt
