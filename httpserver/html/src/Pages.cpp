/*
 * Renders a directory listing as html, body and table, then a row, cell and link for each name,
 * with each level calling renderElement with a closure that calls the next level.
 * directoryPageResponse clears the thread's buffer before rendering and returns pageResponse,
 * whose body is that buffer. Only the innermost step sets values: the link's href and its text.
 */
#include "httpserver/html/Pages.hpp"

namespace httpserver::html {

// ---- Directory listing ----------------------------------------------------

void renderDirectoryPageRoot(const std::string& tag, const Attributes& attributes,
                             const std::vector<std::string>& names, const HttpRequest& request) {
  renderElement(tag, attributes, [&] { renderDirectoryPageBody("body", {}, names, request); });
}

void renderDirectoryPageBody(const std::string& tag, const Attributes& attributes,
                             const std::vector<std::string>& names, const HttpRequest& request) {
  renderElement(tag, attributes, [&] { renderDirectoryTable(names, request); });
}

void renderDirectoryTable(const std::vector<std::string>& names, const HttpRequest& request) {
  renderElement("table", {}, [&] {
    forEachItem(names, [&request](const std::string& name) { renderDirectoryEntry(name, request); });
  });
}

void renderDirectoryEntry(const std::string& name, const HttpRequest& request) {
  renderDirectoryRow("tr", {}, request, name);
}

void renderDirectoryRow(const std::string& tag, const Attributes& attributes, const HttpRequest& request,
                        const std::string& name) {
  renderElement(tag, attributes, [&] { renderDirectoryCell("td", {}, request, name); });
}

void renderDirectoryCell(const std::string& tag, const Attributes& attributes, const HttpRequest& request,
                         const std::string& name) {
  renderElement(tag, attributes, [&] { renderDirectoryLink("a", {}, request, name); });
}

void renderDirectoryLink(const std::string& tag, const Attributes& attributes, const HttpRequest& request,
                         const std::string& name) {
  renderElement(tag, attributes, [&] { fillDirectoryLink(request, name); });
}

void fillDirectoryLink(const HttpRequest& request, const std::string& name) {
  // renderElement gives each element fresh variables before running its child, so href lands on
  // the a element from renderDirectoryLink. Example: path "/docs" and name "a&b" give href
  // "/docs/a&amp;b" and text "a&amp;b".
  attributeVariables().href = escapeHtml(request.path + "/" + name);
  innerText() = escapeHtml(name);
}

HttpResponse directoryPageResponse(const HttpRequest& request, const std::vector<std::string>& names) {
  // Without clearing, an earlier page rendered on this thread would precede the listing.
  threadOutputBuffer().clear();
  renderDirectoryPageRoot("html", {}, names, request);
  return pageResponse();
}

} // namespace httpserver::html
