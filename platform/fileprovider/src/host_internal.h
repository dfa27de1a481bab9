// Shared between the host's sources; not part of the interface.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/fileprovider.h"

namespace platform::fileprovider::detail {

// A copy of the registered signal handlers, in registration order.
std::vector<host::SignalHandler> signalHandlers();
// A copy of the registered change watchers, in registration order.
std::vector<host::ChangeWatcher> changeWatchers();

// Hands the domain to the installed provider launcher, if any.
void launchProvider(const Domain& domain);

// Detaches what is mounted on `folder`, lazily (fusermount3 for an
// unprivileged user). True when it is detached.
bool detachMount(const std::filesystem::path& folder);

}  // namespace platform::fileprovider::detail
