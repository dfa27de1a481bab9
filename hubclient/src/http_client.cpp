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
  // A request waits 60 s at most, less when the options ask for less.
  const auto requestTimeout = std::chrono::milliseconds(static_cast<long long>(options_->requestTimeout * 1000.0));
  request.timeoutInterval = std::max(std::chrono::milliseconds(1), std::min(platform::net::kDefaultTimeoutInterval, requestTimeout));
  if (body) request.setBody(*body);
  for (const auto& [name, value] : options_->headers) request.headers.emplace_back(name, value);
  if (options_->accessTokenProvider) {
    if (auto token = options_->accessTokenProvider()) request.setValue("Authorization", "Bearer " + *token);
  }
  auto task = session_->dataTask(std::move(request), [completionHandler = std::move(completionHandler)](
                                                         std::string received, std::optional<platform::net::Response> response,
                                                         std::optional<platform::Error> error) {
    if (error) {
      completionHandler(std::nullopt, error);
      return;
    }
    if (!response) {
      completionHandler(std::nullopt, platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                                                                       "bad response from server"));
      return;
    }
    std::optional<Data> contents;
    if (!received.empty()) contents = std::move(received);
    completionHandler(HttpResponse(static_cast<int>(response->statusCode), std::move(contents)), std::nullopt);
  });
  task->resume();
}

HttpClientPtr makeHttpClient(const HttpConnectionOptionsPtr& options) {
  if (options->httpClientFactory) {
    if (auto client = options->httpClientFactory(options)) return client;
  }
  return std::make_shared<DefaultHttpClient>(options);
}

std::string urlForLog(const std::string& url) {
  auto components = platform::URLComponents::parse(url);
  if (!components || !components->query) return url;
  std::string masked;
  std::string_view query = *components->query;
  while (true) {
    const auto end = query.find('&');
    std::string_view item = query.substr(0, end);
    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    if (!masked.empty()) masked += '&';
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
  if (components->scheme == "http") {
    components->scheme = "ws";
  } else if (components->scheme == "https") {
    components->scheme = "wss";
  }
  return components->string();
}

}  // namespace hubclient
