// Names every part of the provider library shares.
#pragma once

#include "corvane/common/halvisk_session.h"
#include "corvane/common/room_model.h"
#include "platform/fileprovider.h"

namespace corvane::provider {

namespace fp = platform::fileprovider;
using common::HalviskRoomPtr;
using common::OptionalError;
using common::SessionPtr;

}  // namespace corvane::provider
