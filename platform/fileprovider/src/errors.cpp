// Errors of the file-provider domain and the item snapshot they carry.
#include "platform/fileprovider.h"

namespace platform::fileprovider {

// The snapshot covers identifier, parent, filename, capability bits as a number and content type.
// The root has no parent and gets JSON null. Dates, size and version are left out.
nlohmann::json describeItem(const Item& item) {
  auto parent = item.parentItemIdentifier();
  return {
      {"itemIdentifier", item.itemIdentifier()},
      {"parentItemIdentifier", parent ? nlohmann::json(*parent) : nlohmann::json(nullptr)},
      {"filename", item.filename()},
      {"capabilities", item.capabilities()},
      {"contentType", item.contentType().identifier()},
  };
}

namespace {
// Each file-provider error carries a user-info object holding exactly the one key given, with the
// code under kFileProviderErrorDomain.
Error fileProviderError(long code, std::string_view key, nlohmann::json value) {
  nlohmann::json info = nlohmann::json::object();
  info[std::string(key)] = std::move(value);
  return Error(std::string(kFileProviderErrorDomain), code, std::move(info));
}
}  // namespace

Error errorForNonExistentItem(const ItemIdentifier& identifier) {
  return fileProviderError(error_code::kNoSuchItem, kErrorNonExistentItemIdentifierKey, identifier);
}

Error errorForCollisionWithItem(const Item& existing) {
  return fileProviderError(error_code::kFilenameCollision, kErrorItemKey, describeItem(existing));
}

Error errorForRejectedDeletionOfItem(const Item& item) {
  return fileProviderError(error_code::kDeletionRejected, kErrorItemKey, describeItem(item));
}

}  // namespace platform::fileprovider
