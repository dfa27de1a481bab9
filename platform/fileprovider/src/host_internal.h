// Shared between the host's sources; not part of the interface.
#pragma once

#include <vector>

#include "platform/fileprovider.h"

namespace platform::fileprovider::detail {

// A copy of the registered signal handlers, in registration order.
std::vector<host::SignalHandler> signalHandlers();

}  // namespace platform::fileprovider::detail
