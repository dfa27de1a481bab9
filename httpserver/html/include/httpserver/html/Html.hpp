// The HTML builder: pages are written as nested element calls. Inside an
// element's child closure the caller assigns attribute variables (and
// `innerText`) for that element and calls further element functions for its
// children; every element appends its text to the calling thread's output
// buffer. The attribute variables and the buffer belong to the calling
// thread, so pages rendered at once on different threads never mix.
//
// The builder escapes nothing: callers that put outside text into a page pass
// it through escapeHtml() first.
#pragma once

#include "httpserver/HttpRequest.hpp"
#include "httpserver/HttpResponse.hpp"
#include "httpserver/html/HtmlNames.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver::html {

// Attribute name to value; entries without a value are not written. Written
// in the order of the entries.
using Attributes = std::vector<std::pair<std::string, std::optional<std::string>>>;
using Child = std::function<void()>;

// The variables the element writer saves, clears, collects and restores
// around every element.
struct ElementVariables {
#define HTTPSERVER_HTML_DECLARE_VARIABLE(member, name) std::optional<std::string> member;
  HTTPSERVER_HTML_ATTRIBUTES(HTTPSERVER_HTML_DECLARE_VARIABLE)
#undef HTTPSERVER_HTML_DECLARE_VARIABLE
  // The element's whole content, in place of what its closure rendered.
  std::optional<std::string> innerText;
};

struct AttributeVariables : ElementVariables {
  // Assigned by the login page's inputs; the element writer never saves,
  // clears or writes it, so it has no effect on any output.
  std::optional<std::string> autocomplete;
};

// The calling thread's attribute variables.
AttributeVariables& attributeVariables();
inline std::optional<std::string>& innerText() { return attributeVariables().innerText; }

// The calling thread's output buffer: the text rendered so far.
std::string& threadOutputBuffer();

// Appends one complete element to the calling thread's buffer: "<tag", the
// attributes set inside `child` (entries of `attributes` replace variables of
// the same name), ">", the content and "</tag>". Attribute variables hold
// their earlier values again afterwards.
void renderElement(std::string_view tag, const Attributes& attributes, const Child& child);

// `initial` followed by ` name="value"` for each entry that has a value.
std::string writeAttributes(std::string initial, const Attributes& attributes);

// Text with &, <, >, " and ' replaced by character references.
std::string escapeHtml(std::string_view text);

// Calls `step` once for each item, in order.
template <class Collection, class Step>
void forEachItem(const Collection& items, Step&& step) {
  for (const auto& item : items) step(item);
}

// Element functions: one per tag, each renderElement with its tag, no
// attributes and the child closure.
#define HTTPSERVER_HTML_DECLARE_ELEMENT(function, tag) void function(const Child& child = {});
HTTPSERVER_HTML_TAGS(HTTPSERVER_HTML_DECLARE_ELEMENT)
#undef HTTPSERVER_HTML_DECLARE_ELEMENT

void element(std::string_view tag, const Child& child);
void element(std::string_view tag, const Attributes& attributes, const Child& child);
// A link element with rel="stylesheet" and type="text/css".
void link(const Child& child = {});
// A script element with type="text/javascript".
void javascript(const Child& child = {});

// ul, table and tbody elements whose content is `perItem` run for each item.
template <class Collection, class PerItem>
void ul(const Collection& items, PerItem perItem) {
  renderElement("ul", {}, [&] { forEachItem(items, perItem); });
}
template <class Collection, class PerItem>
void table(const Collection& items, PerItem perItem) {
  renderElement("table", {}, [&] { forEachItem(items, perItem); });
}
template <class Collection, class PerItem>
void tbody(const Collection& items, PerItem perItem) {
  renderElement("tbody", {}, [&] { forEachItem(items, perItem); });
}

// Page responses. The response's body is "<!DOCTYPE html>" followed by the
// output buffer of the thread that writes it, so it must be written on the
// thread that rendered the page (the server does so).

// Status 200 "OK", "Content-Type: text/html", body written by writePageBody.
HttpResponse pageResponse();
// Empties the thread's buffer, runs `page` and answers the page.
HttpResponse makePageResponse(const HttpRequest& request, const Child& page);
// Empties the thread's buffer, renders an html element around `child` and
// answers the page.
HttpResponse makeHtmlPageResponse(const HttpRequest& request, const Child& child);
// Root element writer: renders the page's root element with a tag and attributes.
using RootWriter = std::function<void(const std::string& tag, const Attributes& attributes)>;
// Empties the thread's buffer, calls `root` with "html" and no attributes and
// answers the page.
HttpResponse makeHtmlPageResponse(const HttpRequest& request, const RootWriter& root);
// Route handler answering makePageResponse(request, page) for every request.
RouteHandler pageRouteHandler(Child page);
// Writes "<!DOCTYPE html>" and the calling thread's buffer; a failing write
// is discarded.
void writePageBody(HttpResponseBodyWriter& writer);

} // namespace httpserver::html
