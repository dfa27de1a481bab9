// The Qt 6 implementation of the user-interface stand-ins.
#pragma once

namespace platform::ui::qt {

// Call on the main thread once a QApplication exists: installs the Qt web
// login window factory and lets the Qt event loop pump the main dispatch
// queue (work posted to it runs from the event loop, modal runs included).
void install();

}  // namespace platform::ui::qt
