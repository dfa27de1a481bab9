// What every layer of the host uses: failures, items, names, local contents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "content_store.h"
#include "waits.h"
#include "platform/fileprovider.h"

namespace platform::fileprovider::fuse::detail {

// The host's log.
const Logger& logger();

[[noreturn]] void fail(int code);
[[noreturn]] void failWith(const Error& error, std::string_view what);
// Whether a failed request may succeed later (the service unreachable or
// busy, a time-out, a login needed); anything else is a refusal for good.
bool isTransient(const Error& error);

bool isFolder(const Item& item);
// The item as a template (what a change of it starts from).
std::shared_ptr<ItemTemplate> templateOf(const Item& item);

// A folder made in the mount has a local identifier until the service
// created it: its files wait for it under that identifier.
ItemIdentifier localFolderId(std::int64_t seq);
bool isLocalFolderId(const ItemIdentifier& identifier);

// A name as the service compares names: letter case does not count.
std::string foldedName(std::string_view name);

// The size of local contents (0 for none).
std::uint64_t sizeOf(const LocalFilePtr& file);

// A count and its noun, agreeing: "1 byte", "0 bytes", "2 bytes".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

// The local date and time now, written with strftime's `format`.
std::string localTimeNow(const char* format);

}  // namespace platform::fileprovider::fuse::detail
