/*
 * Maps a method and a path to a handler through a tree of path segments whose first level is the
 * method, or "*" for routes of any method. A key starting with ":" captures the request segment
 * under that key, "*" matches any one segment, and "**" spans segments up to a literal match.
 * Registration holds the mutex exclusively; lookups and listing share it.
 */
#include "httpserver/HttpRouter.hpp"

#include "Text.hpp"

#include <mutex>

namespace httpserver {

struct HttpRouter::Node {
  // Ordered, so that the parameter child tried at a level is always the one
  // whose key sorts first.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> nodes;
  bool isEndOfRoute = false;
  RouteHandler handler;
};

namespace {

std::vector<std::string> splitPath(std::string_view path) {
  // The query is cut off and empty segments dropped, so "/a//b?x=1" gives ["a", "b"].
  path = path.substr(0, path.find('?'));
  std::vector<std::string> segments;
  for (const auto piece : text::split(path, '/'))
    if (!piece.empty()) segments.emplace_back(piece);
  return segments;
}

struct Search {
  const std::vector<std::string>& segments;
  HttpRouter::Params& params;
  RouteHandler handler;
};

} // namespace

HttpRouter::HttpRouter() : rootNode_(std::make_unique<Node>()) {}
HttpRouter::~HttpRouter() = default;

void HttpRouter::registerRoute(const std::optional<std::string>& method, const std::string& path,
                               RouteHandler handler) {
  auto segments = splitPath(path);
  // GET /users/:id is stored as GET, users, :id; registering the same route again replaces its
  // handler.
  segments.insert(segments.begin(), method.value_or("*"));
  std::unique_lock lock(mu_);
  Node* node = rootNode_.get();
  for (const auto& segment : segments) {
    auto& child = node->nodes[segment];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->isEndOfRoute = true;
  node->handler = std::move(handler);
}

// Depth-first search; records the first node that ends a route. Returns true
// once a match has been recorded (later matches never change the result).
template <class NodeT>
static bool searchNode(const NodeT& node, size_t i, Search& search) {
  const size_t n = search.segments.size();
  if (i < n) {
    // Segments are percent-decoded before matching, so literal keys are compared with the decoded
    // text; a segment that fails to decode matches no child.
    const auto token = text::percentDecode(search.segments[i]);
    if (token) {
      // At most one parameter child: the first key starting with ":".
      const auto param = node.nodes.lower_bound(":");
      // Keys sort as strings, so "*" and "**" come before ":" and letters after it;
      // lower_bound(":") therefore lands on the first parameter key when one exists.
      if (param != node.nodes.end() && !param->first.empty() && param->first.front() == ':') {
        search.params[param->first] = *token;
        if (i + 1 == n && param->second->isEndOfRoute) {
          search.handler = param->second->handler;
          return true;
        }
        if (searchNode(*param->second, i + 1, search)) return true;
      }
      if (const auto literal = node.nodes.find(*token); literal != node.nodes.end())
        if (searchNode(*literal->second, i + 1, search)) return true;
      if (const auto star = node.nodes.find("*"); star != node.nodes.end())
        if (searchNode(*star->second, i + 1, search)) return true;
      // The "**" branch passes over at least segments i and i + 1, then needs segment j to match a
      // child of the "**" node literally; with fewer than three segments left it is not tried.
      if (const auto doubleStar = node.nodes.find("**"); doubleStar != node.nodes.end() && i + 2 < n) {
        for (size_t j = i + 2; j < n; ++j) {
          const auto decoded = text::percentDecode(search.segments[j]);
          if (!decoded) break;
          if (const auto next = doubleStar->second->nodes.find(*decoded); next != doubleStar->second->nodes.end())
            if (searchNode(*next->second, j + 1, search)) return true;
        }
      }
    }
  }
  // A node ends the search only when every segment has been consumed.
  if (i == n && node.isEndOfRoute) {
    search.handler = node.handler;
    return true;
  }
  return false;
}

RouteHandler HttpRouter::searchRoute(const std::vector<std::string>& segments, Params& params) const {
  Search search{segments, params, nullptr};
  searchNode(*rootNode_, 0, search);
  return search.handler;
}

std::optional<std::pair<HttpRouter::Params, RouteHandler>> HttpRouter::lookupRoute(
    const std::optional<std::string>& method, const std::string& path) const {
  const std::string cut = path.substr(0, path.find('?'));
  std::shared_lock lock(mu_);
  if (method) {
    Params params;
    // Routes for the method are tried first, then routes registered without one; each search fills
    // its own params.
    if (auto handler = searchRoute(splitPath(*method + "/" + cut), params))
      return std::make_pair(std::move(params), std::move(handler));
  }
  Params params;
  if (auto handler = searchRoute(splitPath("*/" + cut), params))
    return std::make_pair(std::move(params), std::move(handler));
  return std::nullopt;
}

std::vector<std::string> HttpRouter::listRoutes() const {
  std::vector<std::string> routes;
  std::shared_lock lock(mu_);
  // Depth-first walk below each method node, collecting the paths of nodes
  // with a handler.
  struct Walker {
    std::vector<std::string>& routes;
    void walk(const Node& node, const std::string& prefix) {
      // Paths are listed without their method and in key order, so a path registered for two
      // methods appears twice.
      if (node.handler) routes.push_back(prefix);
      for (const auto& [key, child] : node.nodes) walk(*child, prefix + "/" + key);
    }
  } walker{routes};
  for (const auto& [method, child] : rootNode_->nodes) walker.walk(*child, "");
  return routes;
}

} // namespace httpserver
