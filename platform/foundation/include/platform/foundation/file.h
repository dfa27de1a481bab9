// Whole-file reads and atomic replacement, for small files that several
// processes share (the token file, the keychain file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The whole content of a regular file; nothing when it is missing, is not a
// regular file or cannot be read.
std::optional<std::string> readRegularFile(const std::filesystem::path& path);

// Writes `bytes` to a new 0600 file beside `path`, flushes it to disk and
// renames it over `path`, so a reader sees the old or the new whole file.
// Returns 0, or the errno of the step that failed (nothing is left behind).
int replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
