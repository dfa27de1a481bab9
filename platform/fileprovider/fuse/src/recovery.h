// The recovery folder: where work the service will not take is kept for the
// user (`<recovery folder>/<date time>/<its path in the room>`). Nothing in
// it is ever replaced: each file and each refused folder gets a name of its
// own (numbered when the name is taken, shortened to fit the file system's
// limits while it keeps its extension), made without overwriting, and the
// caller learns the path it really got.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace platform::fileprovider::fuse::detail {

// The folder of one refusal: `<recoveryDirectory>/<date> <time>` (local
// time, to the second), not made yet.
std::filesystem::path recoveryBatch(const std::filesystem::path& recoveryDirectory);

// The `n`-th name tried for `name` (1: the name itself, then "name 2.ext",
// "name 3.ext", ...), cut to at most `limit` bytes (never within a UTF-8
// character) while the extension and the number stay.
std::string recoveryCandidate(const std::string& name, int n, std::size_t limit);

// Puts `file` at `relative` (its path in the room) below `batch`: moved,
// or copied when it must stay where it is (`mustStay`: a writer still has
// it) or cannot be moved (another disk). Never over anything: a name that is
// taken gets a number. The path it got, and whether it was moved; an empty
// path, with the reason in `ec`, when it is in neither place.
std::filesystem::path keepInRecovery(const std::filesystem::path& file, const std::filesystem::path& batch,
                                     const std::filesystem::path& relative, bool mustStay, bool& moved,
                                     std::error_code& ec);

// Makes a folder of its own at `relative` below `batch` (the folders above
// it are shared; the folder itself is numbered when the name is taken): the
// path it got, empty with the reason in `ec` when none could be made.
std::filesystem::path makeRecoveryFolder(const std::filesystem::path& batch, const std::filesystem::path& relative,
                                         std::error_code& ec);

}  // namespace platform::fileprovider::fuse::detail
