/*
 * Builds HTML text per thread: renderElement opens a tag, runs a child closure that writes nested
 * elements into the thread's buffer and may set attribute variables or inner text, then wraps that
 * output in the finished element. Pages clear the buffer, render into it, and return a response
 * whose body writer sends the doctype followed by that thread's buffer.
 */
#include "httpserver/html/Html.hpp"

#include <algorithm>
#include <exception>

namespace httpserver::html {

namespace {

// Per-thread state; the variables belong to whichever element is currently running its child.
thread_local AttributeVariables threadVariables;
thread_local std::string threadBuffer;

// Replaces only the first entry of that name; otherwise appends.
void enter(Attributes& merged, std::string_view name, std::optional<std::string> value) {
  const auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& entry) { return entry.first == name; });
  if (same != merged.end())
    same->second = std::move(value);
  else
    merged.emplace_back(std::string(name), std::move(value));
}

// The variables set for an element, in collection order, followed by the
// caller's entries, which replace variables of the same name.
Attributes collectAttributes(const ElementVariables& variables, const Attributes& attributes) {
  Attributes merged;
#define HTTPSERVER_HTML_COLLECT(member, name) \
  if (variables.member) merged.emplace_back(name, *variables.member);
  HTTPSERVER_HTML_ATTRIBUTES(HTTPSERVER_HTML_COLLECT)
#undef HTTPSERVER_HTML_COLLECT
  for (const auto& [name, value] : attributes) enter(merged, name, value);
  return merged;
}

} // namespace

AttributeVariables& attributeVariables() { return threadVariables; }

std::string& threadOutputBuffer() { return threadBuffer; }

void renderElement(std::string_view tag, const Attributes& attributes, const Child& child) {
  ElementVariables& variables = threadVariables;
  // Reset so the child sets only this element's variables; the enclosing element's variables are
  // restored afterwards.
  ElementVariables saved = std::exchange(variables, ElementVariables{});

  // Takes out what was written before this element, so the child writes into an empty buffer and
  // afterwards threadBuffer holds exactly this element's content.
  std::string prefix = std::exchange(threadBuffer, std::string());
  prefix += '<';
  prefix += tag;

  try {
    if (child) child();
  } catch (...) {
    // The element is dropped; the thread is left as it was before it began.
    prefix.resize(prefix.size() - tag.size() - 1);
    threadBuffer = std::move(prefix);
    variables = std::move(saved);
    throw;
  }

  prefix = writeAttributes(std::move(prefix), collectAttributes(variables, attributes));
  prefix += '>';
  // Inner text, when set, replaces everything the child wrote. Example: prefix "<p>x</p>", tag
  // "a", href "/d" and inner text "n" give "<p>x</p><a href="/d">n</a>".
  prefix += variables.innerText ? *variables.innerText : threadBuffer;
  prefix += "</";
  prefix += tag;
  prefix += '>';
  threadBuffer = std::move(prefix);
  variables = std::move(saved);
}

std::string writeAttributes(std::string initial, const Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    // Entries without a value are omitted; values are written without escaping.
    if (!value) continue;
    initial += ' ';
    initial += name;
    initial += "=\"";
    initial += *value;
    initial += '"';
  }
  return initial;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

#define HTTPSERVER_HTML_DEFINE_ELEMENT(function, tag) \
  void function(const Child& child) { renderElement(tag, {}, child); }
HTTPSERVER_HTML_TAGS(HTTPSERVER_HTML_DEFINE_ELEMENT)
#undef HTTPSERVER_HTML_DEFINE_ELEMENT

void element(std::string_view tag, const Child& child) { renderElement(tag, {}, child); }

void element(std::string_view tag, const Attributes& attributes, const Child& child) {
  renderElement(tag, attributes, child);
}

void link(const Child& child) { renderElement("link", {{"rel", "stylesheet"}, {"type", "text/css"}}, child); }

void javascript(const Child& child) { renderElement("script", {{"type", "text/javascript"}}, child); }

HttpResponse pageResponse() {
  // writePageBody reads threadBuffer when it runs, so the body is what the running thread's buffer
  // holds at that moment, not when this response is built.
  return HttpResponse::raw(200, "OK", std::map<std::string, std::string>{{"Content-Type", "text/html"}}, writePageBody);
}

HttpResponse makePageResponse(const HttpRequest&, const Child& page) {
  // Clearing keeps an earlier page rendered on this thread out of this one.
  threadBuffer.clear();
  if (page) page();
  return pageResponse();
}

HttpResponse makeHtmlPageResponse(const HttpRequest&, const Child& child) {
  threadBuffer.clear();
  renderElement("html", {}, child);
  return pageResponse();
}

HttpResponse makeHtmlPageResponse(const HttpRequest&, const RootWriter& root) {
  threadBuffer.clear();
  if (root) root("html", {});
  return pageResponse();
}

RouteHandler pageRouteHandler(Child page) {
  return [page = std::move(page)](HttpRequest& request) { return makePageResponse(request, page); };
}

void writePageBody(HttpResponseBodyWriter& writer) {
  static constexpr std::string_view doctype = "<!DOCTYPE html>";
  std::vector<uint8_t> bytes;
  bytes.reserve(doctype.size() + threadBuffer.size());
  bytes.insert(bytes.end(), doctype.begin(), doctype.end());
  bytes.insert(bytes.end(), threadBuffer.begin(), threadBuffer.end());
  try {
    writer.writeBytes(bytes);
  } catch (const std::exception&) {
    // The client went away; nothing is left to tell it.
  }
}

} // namespace httpserver::html
