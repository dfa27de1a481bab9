// libcurl result codes mapped onto URL error codes.
#pragma once

#include <curl/curl.h>

#include "platform/foundation/error.h"

namespace platform::net::detail {

// The URL error code for a failed transfer. `cancelled` and `timedOut` say
// that the transfer was stopped on purpose from one of our callbacks.
long urlErrorCode(CURLcode code, bool cancelled, bool timedOut);

// The error value handed to callers (URL error domain, a short text).
Error transportError(CURLcode code, bool cancelled, bool timedOut);

}  // namespace platform::net::detail
