// What the service holds of a change whose answer was lost or failed, asked
// before the change is sent again.
#pragma once

#include "host_impl.h"

namespace platform::fileprovider::fuse {

struct FuseHost::Impl::Verdict {
  // folderGone: the folder it goes into was removed on the service;
  // itemGone: the item it is a new version of was removed there;
  // conflict: the item's version moved on since the change began (`item`).
  enum class Kind { resend, landed, refused, later, folderGone, itemGone, conflict } kind = Kind::resend;
  ItemPtr item;                         // landed: what the service holds
  std::optional<Error> error;           // refused, later
  std::optional<ItemPtr> sendAsModify;  // resend: a create that becomes a new version of this item
  bool elsewhere = false;               // landed under a name or in a folder it had before a rename here
  // resend of a modify: the item as it is now, moved or renamed elsewhere,
  // or at a version this mount sent
  ItemPtr moved;
};

}  // namespace platform::fileprovider::fuse
