// Route handlers that serve files and directory listings from disk. Handlers
// below a directory never leave it: a request path with a ".." segment, or
// one whose real path (links resolved) lies outside the directory, answers 404.
#pragma once

#include "httpserver/HttpResponse.hpp"

#include <optional>
#include <string>
#include <vector>

namespace httpserver {

// Serves one fixed file, without a Content-Type; 404 when it cannot be opened.
RouteHandler shareFile(std::string path);

// Serves the file named by the request's first route parameter below
// `directory`, with its media type and length. An empty parameter serves the
// first of `defaultFiles` that opens.
RouteHandler shareFilesFromDirectory(std::string directory, std::vector<std::string> defaultFiles = {});

// Like shareFilesFromDirectory without defaults, but a directory is answered
// with an HTML listing of its entries, sorted case-insensitively.
RouteHandler directoryBrowser(std::string root);

// The real path of `root` + pathDelimiter + `relative` when it stays inside
// the real path of `root`; nothing when `relative` has a ".." segment or a NUL
// byte, when it leads outside, or when the path does not resolve (missing).
// Throws FileError when resolving fails for another reason.
std::optional<std::string> resolveInsideRoot(const std::string& root, const std::string& relative);

// Entry names ordered by their lower-case form; equal ones keep their order.
void sortEntryNames(std::vector<std::string>& names);

} // namespace httpserver
