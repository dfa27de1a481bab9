// File operations against the service.
#include "corvane/provider/file_operations.h"

namespace corvane::provider {
}  // namespace corvane::provider
