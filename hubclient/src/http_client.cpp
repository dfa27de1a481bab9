/*
 * Sends HTTP requests over one session with its own serial queue. Each request gets the options'
 * time-out, reply size limit, headers and bearer token, and each reply becomes an HttpResponse or
 * an error for the caller's completion. Issued tasks are tracked weakly under a mutex so that
 * cancel can reach them, and once a client is cancelled it cancels every later request as it
 * starts. Helpers choose the reply size limit and the client to use, mask secrets in URLs for
 * logging, and give the WebSocket form of a URL.
 */
#include <algorithm>
#include <chrono>

#include "hubclient/transports.h"

namespace hubclient {

DefaultHttpClient::DefaultHttpClient(HttpConnectionOptionsPtr options)
    : options_(std::move(options)),
      session_(platform::net::Session::make(nullptr, platform::dispatch::makeSerialQueue("HubClient.httpClient.queue"))) {}

void DefaultHttpClient::get(const std::string& url, Completion completionHandler) {
  sendHttpRequest(url, "GET", std::nullopt, std::move(completionHandler));
}

void DefaultHttpClient::post(const std::string& url, const std::optional<Data>& body, Completion completionHandler) {
  sendHttpRequest(url, "POST", body, std::move(completionHandler));
}

void DefaultHttpClient::del(const std::string& url, Completion completionHandler) {
  sendHttpRequest(url, "DELETE", std::nullopt, std::move(completionHandler));
}

void DefaultHttpClient::sendHttpRequest(const std::string& url, const std::string& method,
                                        const std::optional<Data>& body, Completion completionHandler) {
  platform::net::Request request(url, method);
  // A request ends within the options' time-out, however steadily its reply
  // trickles in, and waits 60 s at most (less when the options ask for less)
  // without any byte moving.
  const auto requestTimeout =
      std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(static_cast<long long>(options_->requestTimeout * 1000.0)));
  request.timeoutInterval = std::min(platform::net::kDefaultTimeoutInterval, requestTimeout);
  request.resourceTimeout = requestTimeout;
  // Reply bodies are held to the same limit as WebSocket messages.
  request.maximumBodySize = maximumReplySize(*options_);
  if (body) request.setBody(*body);
  for (const auto& [name, value] : options_->headers) request.headers.emplace_back(name, value);
  if (options_->accessTokenProvider) {
    // The provider is called for each request; a nullopt token sends no Authorization header.
    if (auto token = options_->accessTokenProvider()) request.setValue("Authorization", "Bearer " + *token);
  }
  auto task = session_->dataTask(std::move(request), [completionHandler = std::move(completionHandler)](
                                                         std::string received, std::optional<platform::net::Response> response,
                                                         std::optional<platform::Error> error) {
    if (error) {
      completionHandler(std::nullopt, error);
      return;
    }
    // A reply with neither an error nor a response is turned into a bad-server-response error.
    if (!response) {
      completionHandler(std::nullopt, platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                                                                       "bad response from server"));
      return;
    }
    std::optional<Data> contents;
    // An empty body is reported as no contents rather than as an empty string.
    if (!received.empty()) contents = std::move(received);
    completionHandler(HttpResponse(static_cast<int>(response->statusCode), std::move(contents)), std::nullopt);
  });
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    cancelled = cancelled_;
    // Expired entries are pruned on each send, so the list does not grow with finished tasks.
    std::erase_if(tasks_, [](const std::weak_ptr<platform::net::Task>& t) { return t.expired(); });
    tasks_.push_back(task);
  }
  // A task cancelled before it runs completes with -999 all the same.
  if (cancelled) task->cancel();
  task->resume();
}

void DefaultHttpClient::cancel() {
  std::vector<std::weak_ptr<platform::net::Task>> tasks;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Swapping the list out lets the tasks be cancelled without holding the lock. cancelled_ stays
    // set, so later sends cancel themselves.
    tasks.swap(tasks_);
  }
  for (const auto& weak : tasks) {
    if (auto task = weak.lock()) task->cancel();
  }
}

std::size_t maximumReplySize(const HttpConnectionOptions& options) {
  // A missing or non-positive limit falls back to the platform default.
  if (options.maximumWebsocketMessageSize && *options.maximumWebsocketMessageSize > 0)
    return static_cast<std::size_t>(*options.maximumWebsocketMessageSize);
  return platform::net::kDefaultMaximumMessageSize;
}

HttpClientPtr makeHttpClient(const HttpConnectionOptionsPtr& options) {
  if (options->httpClientFactory) {
    // A factory that returns null falls back to the default client.
    if (auto client = options->httpClientFactory(options)) return client;
  }
  return std::make_shared<DefaultHttpClient>(options);
}

std::string urlForLog(const std::string& url) {
  auto components = platform::URLComponents::parse(url);
  // A URL that cannot be parsed, or has no query, is returned unchanged.
  if (!components || !components->query) return url;
  std::string masked;
  std::string_view query = *components->query;
  while (true) {
    const auto end = query.find('&');
    std::string_view item = query.substr(0, end);
    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    if (!masked.empty()) masked += '&';
    // Only items that have an = and are named id or access_token are masked. For example,
    // a=1&id=xyz becomes a=1&id=***, while a bare id stays as it is.
    if (eq != std::string_view::npos && (name == "id" || name == "access_token")) {
      masked += std::string(name) + "=***";
    } else {
      masked += item;
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  components->query = masked;
  return components->string();
}

std::string webSocketURL(const std::string& url) {
  auto components = platform::URLComponents::parse(url);
  if (!components) return url;
  // Any other scheme, ws included, is left as it is.
  if (components->scheme == "http") {
    components->scheme = "ws";
  } else if (components->scheme == "https") {
    components->scheme = "wss";
  }
  return components->string();
}

}  // namespace hubclient
