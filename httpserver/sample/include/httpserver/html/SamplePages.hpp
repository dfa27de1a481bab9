// The pages of the sample server, written with the builder. Each piece is
// renderElement with the tag and attributes its caller gives and one fixed
// child closure. Text that comes from a request is escaped where a piece puts
// it into the page.
#pragma once

#include "httpserver/HttpRequest.hpp"
#include "httpserver/HttpResponse.hpp"
#include "httpserver/HttpServer.hpp"
#include "httpserver/html/Html.hpp"

#include <memory>
#include <string>
#include <vector>

namespace httpserver::html {

// Fixed addresses and text of the sample pages.
inline constexpr const char* loginScriptAddress = "https://www.example.com/static/login.js";
inline constexpr const char* loginStylesheetAddress = "https://www.example.com/static/login.css";
inline constexpr const char* loginFooterScriptAddress = "https://www.example.com/static/footer.js";
inline constexpr const char* demoGreeting = "Welcome to the Quorvel sample server";
inline constexpr const char* demoImageAddress = "https://www.example.com/static/quorvel.png";

// A page frame's body writer: (tag, attributes, context).
template <class Context>
using BodyWriter = void (*)(const std::string& tag, const Attributes& attributes, const Context& context);

// Root element whose only child is the body writer's element, written with
// the tag "body", no attributes and the context.
template <class Context>
void renderPageFrame(const std::string& tag, const Attributes& attributes, BodyWriter<Context> bodyWriter,
                     const Context& context) {
  renderElement(tag, attributes, [&] { bodyWriter("body", Attributes{}, context); });
}

// Upload page: the content of its html element.
void renderUploadPageContent();
RouteHandler uploadPageHandler();

// Login page.
void renderLoginPageRoot(const std::string& tag, const Attributes& attributes);
void renderLoginForm(const std::string& tag, const Attributes& attributes);
void renderLoginSubmitLink(const std::string& tag, const Attributes& attributes);
void renderLoginSubmitButton(const std::string& tag, const Attributes& attributes);
HttpResponse serveLoginPage(HttpRequest& request);

// Demo page.
void renderDemoPageRoot(const std::string& tag, const Attributes& attributes);
void renderDemoPageBody(const std::string& tag, const Attributes& attributes);
void renderDemoPageCenter(const std::string& tag, const Attributes& attributes);
HttpResponse serveDemoPage(HttpRequest& request);

// Route index: every route of the server as a link to itself.
void renderRouteIndexPage(const HttpServer& server);
void renderRouteIndexRoot(const std::string& tag, const Attributes& attributes, const HttpServer& server);
void renderRouteIndexBody(const std::string& tag, const Attributes& attributes, const HttpServer& server);
void renderRouteIndexEntry(const std::string& route);
void renderRouteIndexItem(const std::string& tag, const Attributes& attributes, const std::string& route);
void renderRouteIndexLink(const std::string& tag, const Attributes& attributes, const std::string& route);
// Holds the server weakly, so that the route does not keep its own server
// alive; a handler whose server is gone answers 404.
RouteHandler routeIndexHandler(std::weak_ptr<HttpServer> server);

// Request information: address, path and method, then the query, headers
// and route parameters as tables.
void renderRequestInfoRoot(const std::string& tag, const Attributes& attributes, const HttpRequest& request);
void renderRequestInfoBodyElement(const std::string& tag, const Attributes& attributes, const HttpRequest& request);
void renderRequestInfoBody(const HttpRequest& request);
void renderAddressHeading(const std::string& tag, const Attributes& attributes, const HttpRequest& request);
void renderUrlHeading(const std::string& tag, const Attributes& attributes, const HttpRequest& request);
void renderMethodHeading(const std::string& tag, const Attributes& attributes, const HttpRequest& request);
// An element whose whole content is `text`.
void renderTextElement(const std::string& tag, const Attributes& attributes, const std::string& text);
using PairContent = void (*)(const std::string& first, const std::string& second);
// An element whose content `content` writes from the two strings.
void renderPairElement(const std::string& tag, const Attributes& attributes, const std::string& first,
                       const std::string& second, PairContent content);
void renderPairRow(const std::string& tag, const Attributes& attributes, const std::string& name,
                   const std::string& value);
void writePairRow(const std::string& name, const std::string& value);
void writePairCells(const std::string& name, const std::string& value);
HttpResponse requestInfoHandler(HttpRequest& request);

} // namespace httpserver::html
