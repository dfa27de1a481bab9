// Everything of the foundation stand-in.
#pragma once

#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file.h"
#include "platform/foundation/logger.h"
#include "platform/foundation/misc.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/result.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
