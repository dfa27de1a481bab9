// Media types by file extension.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

inline constexpr const char* defaultMimeType = "application/octet-stream";

// Media type of a name or path by its last extension (case-insensitive).
std::string mimeType(std::string_view pathOrName);
// Same for a URL: the extension of its path (query and fragment ignored).
std::string mimeTypeOfURL(std::string_view url);
// The extension of the last path component after its last ".", empty when
// there is none (a leading dot alone does not start an extension).
std::string pathExtension(std::string_view path);

} // namespace httpserver
