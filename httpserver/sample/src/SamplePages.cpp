/*
 * Builds the sample server's pages with the HTML builder. Each render function calls renderElement
 * with the tag and attributes its caller passes, plus a closure that sets that element's
 * attributeVariables() or innerText() and renders its children, so nested calls produce nested
 * elements. The upload, login and demo handlers go through makeHtmlPageResponse and the route
 * index through makePageResponse. The request-info page instead renders straight into
 * threadOutputBuffer() and returns pageResponse(). Text taken from a request passes through
 * escapeHtml before it reaches innerText().
 */
#include "httpserver/html/SamplePages.hpp"

namespace httpserver::html {

// ---- Upload page ----------------------------------------------------------

void renderUploadPageContent() {
  body([] {
    form([] {
      // Set inside the form's own closure, so method, action and enctype belong to the form, not
      // to its inputs.
      auto& v = attributeVariables();
      v.method = "POST";
      v.action = "/upload";
      v.enctype = "multipart/form-data";
      // Three file inputs, one per pass. Each lambda captures its own name pointer, so the inputs
      // are named my_file1, my_file2 and my_file3.
      for (const char* name : {"my_file1", "my_file2", "my_file3"}) {
        input([name] {
          attributeVariables().name = name;
          attributeVariables().type = "file";
        });
      }
      button([] {
        attributeVariables().type = "submit";
        innerText() = "Upload";
      });
    });
  });
}

// The handler keeps no state; each call renders the page anew.
RouteHandler uploadPageHandler() {
  return [](HttpRequest& request) { return makeHtmlPageResponse(request, Child(renderUploadPageContent)); };
}

// ---- Login page -----------------------------------------------------------

namespace {

// One input of the sign-in form: `kind` is both its name and its type.
void renderLoginInput(const char* placeholder, const char* kind) {
  input([placeholder, kind] {
    auto& v = attributeVariables();
    v.placeholder = placeholder;
    // kind serves as both name and type, so the form posts fields named email and password.
    v.name = kind;
    v.type = kind;
    v.autocomplete = "";
  });
}

} // namespace

void renderLoginPageRoot(const std::string& tag, const Attributes& attributes) {
  renderElement(tag, attributes, [] {
    head([] {
      script([] { attributeVariables().src = loginScriptAddress; });
      link([] { attributeVariables().href = loginStylesheetAddress; });
    });
    body([] {
      h3([] { innerText() = "Sign In"; });
      // Passes the tag form and no attributes; renderLoginForm sets method and action itself
      // inside its closure.
      renderLoginForm("form", {});
      javascript([] { attributeVariables().src = loginFooterScriptAddress; });
    });
  });
}

void renderLoginForm(const std::string& tag, const Attributes& attributes) {
  renderElement(tag, attributes, [] {
    attributeVariables().method = "POST";
    attributeVariables().action = "/login";
    fieldset([] {
      renderLoginInput("E-mail", "email");
      renderLoginInput("Password", "password");
      // The submit button sits inside a link to /login, so the nesting is fieldset, then a, then
      // button.
      renderLoginSubmitLink("a", {});
    });
  });
}

void renderLoginSubmitLink(const std::string& tag, const Attributes& attributes) {
  renderElement(tag, attributes, [] {
    attributeVariables().href = "/login";
    renderLoginSubmitButton("button", {});
  });
}

void renderLoginSubmitButton(const std::string& tag, const Attributes& attributes) {
  renderElement(tag, attributes, [] {
    attributeVariables().type = "submit";
    innerText() = "Login";
  });
}

HttpResponse serveLoginPage(HttpRequest& request) {
  return makeHtmlPageResponse(request, RootWriter(renderLoginPageRoot));
}

// ---- Demo page ------------------------------------------------------------

void renderDemoPageRoot(const std::string& tag, const Attributes& attributes) {
  // A fixed chain of root, body and center, each level passing its child a literal tag and empty
  // attributes.
  renderElement(tag, attributes, [] { renderDemoPageBody("body", {}); });
}

void renderDemoPageBody(const std::string& tag, const Attributes& attributes) {
  renderElement(tag, attributes, [] { renderDemoPageCenter("center", {}); });
}

void renderDemoPageCenter(const std::string& tag, const Attributes& attributes) {
  renderElement(tag, attributes, [] {
    renderElement("h2", {}, [] { innerText() = demoGreeting; });
    renderElement("img", {}, [] { attributeVariables().src = demoImageAddress; });
  });
}

HttpResponse serveDemoPage(HttpRequest& request) {
  return makeHtmlPageResponse(request, RootWriter(renderDemoPageRoot));
}

// ---- Route index ----------------------------------------------------------

void renderRouteIndexPage(const HttpServer& server) { renderRouteIndexRoot("html", {}, server); }

void renderRouteIndexRoot(const std::string& tag, const Attributes& attributes, const HttpServer& server) {
  // renderPageFrame writes the root element with the tag given here. Inside it,
  // renderRouteIndexBody is called with the tag body, no attributes and the server as context.
  renderPageFrame<HttpServer>(tag, attributes, renderRouteIndexBody, server);
}

void renderRouteIndexBody(const std::string& tag, const Attributes& attributes, const HttpServer& server) {
  renderElement(tag, attributes, [&server] {
    // A local copy that the ul closure holds by reference. It lives until the outer closure
    // returns, which is after renderElement has finished with it.
    const std::vector<std::string> routes = server.registeredRoutes();
    // One li holding an a per route, in the order registeredRoutes returns them.
    renderElement("ul", {}, [&routes] { forEachItem(routes, renderRouteIndexEntry); });
  });
}

void renderRouteIndexEntry(const std::string& route) { renderRouteIndexItem("li", {}, route); }

void renderRouteIndexItem(const std::string& tag, const Attributes& attributes, const std::string& route) {
  renderElement(tag, attributes, [&route] { renderRouteIndexLink("a", {}, route); });
}

void renderRouteIndexLink(const std::string& tag, const Attributes& attributes, const std::string& route) {
  renderElement(tag, attributes, [&route] {
    attributeVariables().href = route;
    innerText() = route;
  });
}

RouteHandler routeIndexHandler(std::weak_ptr<HttpServer> server) {
  return [server = std::move(server)](HttpRequest& request) {
    // held keeps the server alive while the page renders, since the render closure reads it by
    // reference.
    const auto held = server.lock();
    if (!held) return HttpResponse::notFound();
    return makePageResponse(request, [&held] { renderRouteIndexPage(*held); });
  };
}

// ---- Request information --------------------------------------------------

void renderRequestInfoRoot(const std::string& tag, const Attributes& attributes, const HttpRequest& request) {
  // The request is the context, so renderRequestInfoBodyElement receives the tag body, no
  // attributes and the request.
  renderPageFrame<HttpRequest>(tag, attributes, renderRequestInfoBodyElement, request);
}

void renderRequestInfoBodyElement(const std::string& tag, const Attributes& attributes, const HttpRequest& request) {
  renderElement(tag, attributes, [&request] { renderRequestInfoBody(request); });
}

namespace {

// A heading and a table with one row per name and value.
template <class Pairs>
void renderPairTable(const char* heading, const Pairs& pairs) {
  // A heading, then one table row per pair. Pairs may be any range whose items expose first and
  // second.
  renderTextElement("h3", {}, heading);
  renderElement("table", {}, [&pairs] {
    forEachItem(pairs, [](const auto& pair) { writePairRow(pair.first, pair.second); });
  });
}

// An element whose content is `label` followed by the escaped value.
void renderLabelledHeading(const std::string& tag, const Attributes& attributes, const char* label,
                           const std::string& value) {
  // Only the value is escaped; the label is a fixed literal from this file.
  renderElement(tag, attributes, [label, &value] { innerText() = label + escapeHtml(value); });
}

} // namespace

// The order of these calls is the order on the page: address, url and method headings, then the
// query, header and route-param tables.
void renderRequestInfoBody(const HttpRequest& request) {
  renderAddressHeading("h3", {}, request);
  renderUrlHeading("h3", {}, request);
  renderMethodHeading("h3", {}, request);
  renderPairTable("Query:", request.queryParams);
  renderPairTable("Headers:", request.headers);
  renderPairTable("Route params:", request.params);
}

void renderAddressHeading(const std::string& tag, const Attributes& attributes, const HttpRequest& request) {
  // A request without an address shows the word unknown.
  renderLabelledHeading(tag, attributes, "Address: ", request.address.value_or("unknown"));
}

void renderUrlHeading(const std::string& tag, const Attributes& attributes, const HttpRequest& request) {
  renderLabelledHeading(tag, attributes, "Url: ", request.path);
}

void renderMethodHeading(const std::string& tag, const Attributes& attributes, const HttpRequest& request) {
  renderLabelledHeading(tag, attributes, "Method: ", request.method);
}

void renderTextElement(const std::string& tag, const Attributes& attributes, const std::string& text) {
  renderElement(tag, attributes, [&text] { innerText() = text; });
}

void renderPairElement(const std::string& tag, const Attributes& attributes, const std::string& first,
                       const std::string& second, PairContent content) {
  renderElement(tag, attributes, [&] { content(first, second); });
}

void renderPairRow(const std::string& tag, const Attributes& attributes, const std::string& name,
                   const std::string& value) {
  // The row's content comes from writePairCells through the PairContent pointer: one td for the
  // name, one for the value.
  renderPairElement(tag, attributes, name, value, writePairCells);
}

void writePairRow(const std::string& name, const std::string& value) { renderPairRow("tr", {}, name, value); }

void writePairCells(const std::string& name, const std::string& value) {
  // Both cells are escaped here, because renderTextElement puts its text into innerText() as
  // given.
  renderTextElement("td", {}, escapeHtml(name));
  renderTextElement("td", {}, escapeHtml(value));
}

HttpResponse requestInfoHandler(HttpRequest& request) {
  // Clears the buffer first so the page starts from empty output. What renderRequestInfoRoot
  // writes is then what pageResponse() answers with.
  threadOutputBuffer().clear();
  renderRequestInfoRoot("html", {}, request);
  return pageResponse();
}

} // namespace httpserver::html
