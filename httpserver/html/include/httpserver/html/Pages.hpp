// The directory browser's listing page, written with the builder. Each piece
// is renderElement with the tag and attributes its caller gives and one fixed
// child closure. Entry names and the request path are escaped where a piece
// puts them into the page.
#pragma once

#include "httpserver/HttpRequest.hpp"
#include "httpserver/HttpResponse.hpp"
#include "httpserver/html/Html.hpp"

#include <string>
#include <vector>

namespace httpserver::html {

// Directory listing: a table with one link per entry name, in list order.
void renderDirectoryPageRoot(const std::string& tag, const Attributes& attributes,
                             const std::vector<std::string>& names, const HttpRequest& request);
void renderDirectoryPageBody(const std::string& tag, const Attributes& attributes,
                             const std::vector<std::string>& names, const HttpRequest& request);
void renderDirectoryTable(const std::vector<std::string>& names, const HttpRequest& request);
void renderDirectoryEntry(const std::string& name, const HttpRequest& request);
void renderDirectoryRow(const std::string& tag, const Attributes& attributes, const HttpRequest& request,
                        const std::string& name);
void renderDirectoryCell(const std::string& tag, const Attributes& attributes, const HttpRequest& request,
                         const std::string& name);
void renderDirectoryLink(const std::string& tag, const Attributes& attributes, const HttpRequest& request,
                         const std::string& name);
void fillDirectoryLink(const HttpRequest& request, const std::string& name);
// Empties the thread's buffer, renders the listing and answers the page.
HttpResponse directoryPageResponse(const HttpRequest& request, const std::vector<std::string>& names);

} // namespace httpserver::html
