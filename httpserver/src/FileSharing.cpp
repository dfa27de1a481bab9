/*
 * Serves files from disk as HTTP responses by mapping a route's first parameter to a path under a
 * fixed directory, checking it, opening it and streaming it through a writer that swallows write
 * errors. resolveInsideRoot refuses NUL bytes and ".." segments, resolves both the root and the
 * joined path with realpath, and accepts only the root itself or a path below it.
 * shareFilesFromDirectory adds Content-Type and, when stat works, Content-Length. directoryBrowser
 * serves plain files directly and lists directories with names sorted without regard to case.
 */
#include "httpserver/FileSharing.hpp"

#include "httpserver/Files.hpp"
#include "httpserver/MimeTypes.hpp"
#include "httpserver/html/Pages.hpp"

#include "Text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace httpserver {

namespace {

// The file's body, written whole; a failing write is dropped (the client has
// gone) and the file is closed either way.
BodyWriterFunction quietFileWriter(File file) {
  return [inner = fileBodyWriter(std::move(file))](HttpResponseBodyWriter& writer) {
    try {
      inner(writer);
    } catch (const std::exception&) {
    }
  };
}

// The status is always 200, and headers default to none, so shareFile, default files and
// directoryBrowser send no Content-Type.
HttpResponse fileResponse(File file, std::map<std::string, std::string> headers = {}) {
  return HttpResponse::raw(200, "OK", std::move(headers), quietFileWriter(std::move(file)));
}

// Only FileError becomes nothing; any other exception still leaves the handler.
std::optional<File> tryOpenRead(const std::string& path) {
  try {
    return File::openRead(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

// Real path of `path`; nothing when it does not exist.
std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    // A missing path, or one whose prefix is not a directory, gives nothing; other errno values
    // such as EACCES throw FileError.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw FileError(errno);
  }
  std::string result(resolved);
  // realpath with a null buffer returns memory from malloc, so the text is copied and then freed.
  std::free(resolved);
  return result;
}

bool hasParentSegment(std::string_view relative) {
  for (const auto segment : text::split(relative, '/'))
    if (segment == "..") return true;
  return false;
}

std::optional<std::string> firstParameter(const HttpRequest& request) {
  if (request.params.empty()) return std::nullopt;
  // Takes the first entry in params, whatever its name, so these handlers suit routes that have
  // one parameter.
  return request.params.begin()->second;
}

// A regular file inside the directory, opened; nothing when there is none.
std::optional<std::pair<File, std::string>> openInside(const std::string& directory, const std::string& relative) {
  std::optional<std::string> resolved;
  try {
    resolved = resolveInsideRoot(directory, relative);
    // Directories are refused here, so a folder matching the name ends as a 404 instead of an
    // opened stream.
    if (!resolved || isDirectory(*resolved)) return std::nullopt;
  } catch (const FileError&) {
    return std::nullopt;
  }
  auto file = tryOpenRead(*resolved);
  if (!file) return std::nullopt;
  // The resolved path comes back with the file so the caller can stat the same target that was
  // opened.
  return std::make_pair(std::move(*file), std::move(*resolved));
}

} // namespace

std::optional<std::string> resolveInsideRoot(const std::string& root, const std::string& relative) {
  // The text checks come first, then both paths are resolved; a symlink inside the root that
  // points outside resolves to a path without the root prefix and is refused.
  if (relative.find('\0') != std::string::npos || hasParentSegment(relative)) return std::nullopt;
  const auto realRoot = realPath(root);
  const auto real = realPath(root + pathDelimiter + relative);
  if (!realRoot || !real) return std::nullopt;
  if (*real == *realRoot) return real;
  // The added slash keeps siblings out: with root /srv/www, /srv/www2/x is refused and /srv/www/x
  // accepted, while a root of "/" is used as is.
  const std::string prefix = realRoot->back() == '/' ? *realRoot : *realRoot + "/";
  if (real->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return real;
}

void sortEntryNames(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // Each name is moved into a pair beside its lowercased key, so names holds moved-from strings
  // until the copy back below.
  for (auto& name : names) keyed.emplace_back(text::toLower(name), std::move(name));
  // stable_sort keeps names with equal keys, such as "Readme" and "README", in the order
  // listDirectory returned them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

RouteHandler shareFile(std::string path) {
  return [path = std::move(path)](HttpRequest&) {
    auto file = tryOpenRead(path);
    return file ? fileResponse(std::move(*file)) : HttpResponse::notFound();
  };
}

RouteHandler shareFilesFromDirectory(std::string directory, std::vector<std::string> defaultFiles) {
  return [directory = std::move(directory), defaultFiles = std::move(defaultFiles)](HttpRequest& request) {
    const auto value = firstParameter(request);
    if (!value) return HttpResponse::notFound();
    // An empty parameter tries the default names in order; if none opens, it falls through to the
    // empty path, which resolves to the directory itself and yields 404.
    if (value->empty()) {
      // A default file is sent without Content-Type or Content-Length.
      for (const auto& name : defaultFiles)
        if (auto opened = openInside(directory, name)) return fileResponse(std::move(opened->first));
    }
    auto opened = openInside(directory, *value);
    if (!opened) return HttpResponse::notFound();
    // The MIME type comes from the requested name rather than the resolved path, so a symlink is
    // typed by the name it was requested under.
    std::map<std::string, std::string> headers{{"Content-Type", mimeType(*value)}};
    struct stat record;
    // A failed stat only drops Content-Length; the file is still sent.
    if (::stat(opened->second.c_str(), &record) == 0)
      headers["Content-Length"] = std::to_string(static_cast<uint64_t>(record.st_size));
    return fileResponse(std::move(opened->first), std::move(headers));
  };
}

RouteHandler directoryBrowser(std::string root) {
  return [root = std::move(root)](HttpRequest& request) {
    const auto value = firstParameter(request);
    if (!value) return HttpResponse::notFound();
    std::optional<std::string> path;
    try {
      // A FileError from resolving, stat or listing becomes a 500, while a missing path or one
      // outside the root becomes a 404.
      path = resolveInsideRoot(root, *value);
      if (!path) return HttpResponse::notFound();
      // Anything that is not a directory is served as a file with no headers.
      if (!isDirectory(*path)) {
        auto file = tryOpenRead(*path);
        return file ? fileResponse(std::move(*file)) : HttpResponse::notFound();
      }
      auto names = listDirectory(*path);
      sortEntryNames(names);
      return html::directoryPageResponse(request, names);
    } catch (const FileError&) {
      return HttpResponse::internalServerError();
    }
  };
}

} // namespace httpserver
