// The REST client's object, its two request primitives and the user agent.
#include "corvane/common/halvisk_api.h"

#include <sys/utsname.h>

#include <cstdio>

#include "corvane/common/halvisk_upload_api.h"
#include "platform/foundation/bundle.h"
#include "rest_support.h"

namespace corvane::common {

// Returns the client owned by a shared_ptr. The endpoints call shared_from_this() in their
// callbacks, so the client stays alive until every reply has been handled.
std::shared_ptr<HalviskAPI> HalviskAPI::make(std::string baseURL, std::string accessToken, WaitClockPtr clock) {
  return std::shared_ptr<HalviskAPI>(new HalviskAPI(std::move(baseURL), std::move(accessToken), std::move(clock)));
}

HalviskAPI::HalviskAPI(std::string baseURL, std::string accessToken, WaitClockPtr clock)
    : baseURL_(std::move(baseURL)),
      accessToken_(std::move(accessToken)),
      clock_(clock ? std::move(clock) : WaitClock::system()),
      apiQueue_(platform::dispatch::OperationQueue::make("HalviskAPI", kMaxConcurrentOperations)),
      readConnections_(platform::net::ConnectionPool::make()) {}

std::shared_ptr<HalviskUploadAPI> HalviskAPI::uploadAPI() const {
  // Each call builds a new upload client from the same base URL, token and clock. It shares no
  // queue or pool with this one.
  return HalviskUploadAPI::make(baseURL_, accessToken_, clock_);
}

std::string HalviskAPI::userAgent() {
  long major = 0, minor = 0, patch = 0;
  utsname info{};
  // The kernel release from uname is read as three dotted numbers. If uname fails, or the string
  // has fewer parts, the missing numbers stay 0, so a release "21.6" yields "21_6_0".
  if (uname(&info) == 0) std::sscanf(info.release, "%ld.%ld.%ld", &major, &minor, &patch);
  // A bundle without a short version string still gives a header, just with nothing after
  // "Halvisk/".
  std::string shortVersion = platform::Bundle::main().string("CFBundleShortVersionString").value_or("");
  return "Halvisk/" + shortVersion + " (Macintosh; Intel Mac OS X " + std::to_string(major) + "_" +
         std::to_string(minor) + "_" + std::to_string(patch) + ")";
}

std::string HalviskAPI::url(std::string_view format, std::initializer_list<std::string> values) const {
  // rest::fill puts baseURL_ in front of format with values substituted for its placeholders.
  // fetchPage calls it with an empty base on a URL built by this method.
  return rest::fill(baseURL_, format, values);
}

platform::net::Request HalviskAPI::jsonRequest(const std::string& url, const std::string& method,
                                               bool withBody) const {
  platform::net::Request request(url, method);
  // The header list is assigned, not appended to, so every JSON request carries exactly these
  // headers plus the ones added below.
  request.headers = {{"Authorization", "Bearer " + accessToken_}, {"Accept", "application/json"}};
  // Content-Type is only claimed when the caller says a body follows. GET requests go out without
  // it.
  if (withBody) request.headers.emplace_back("Content-Type", "application/json");
  // userAgent() runs for each request, so uname and the bundle lookup happen every time.
  request.headers.emplace_back("User-Agent", userAgent());
  return request;
}

void HalviskAPI::getJSON(const std::string& url, APICallback callback) {
  perform(jsonRequest(url, "GET", false), std::move(callback));
}

void HalviskAPI::sendJSON(const Json& object, const std::string& url, const std::string& method,
                          APICallback callback) {
  std::string body;
  try {
    // Only an object or array is accepted as the top level. A scalar, or any exception thrown
    // while dumping, is reported through the callback and no request is sent.
    if (!object.is_object() && !object.is_array()) throw std::invalid_argument("Invalid top-level type in JSON write");
    body = object.dump();
  } catch (const std::exception& e) {
    // This callback runs synchronously on the caller's thread, unlike replies from the network,
    // which arrive on apiQueue_.
    callback(false, nullptr, platform::Error::withDescription(platform::kCocoaErrorDomain, 3840, e.what()));
    return;
  }
  auto request = jsonRequest(url, method, true);
  request.setBody(std::move(body));
  perform(std::move(request), std::move(callback));
}

void HalviskAPI::performRaw(platform::net::Request request, RawCallback callback) {
  auto pool = request.method == "GET" ? readConnections_ : nullptr;
  auto session = platform::net::Session::make(nullptr, apiQueue_, std::move(pool));
  auto task = session->dataTask(std::move(request), std::move(callback));
  // Each request gets its own session. finishTasksAndInvalidate lets the task just resumed run to
  // its end, after which the session accepts no more work.
  task->resume();
  session->finishTasksAndInvalidate();
}

void HalviskAPI::perform(platform::net::Request request, APICallback callback) {
  // The request is moved into performRaw, so a copy is kept for rest::failureOf, which receives
  // the request as it was sent.
  auto original = request;
  performRaw(std::move(request), [callback = std::move(callback), original = std::move(original)](
                                     std::string body, std::optional<platform::net::Response> response,
                                     OptionalError error) {
    if (auto failure = rest::failureOf(original, body, response, error)) {
      // On failure the result is rest::describe(response) only when a transport error is present.
      // An HTTP-level failure without one hands on an empty Json next to the failure.
      callback(false, error ? rest::describe(response) : Json(), std::move(failure));
      return;
    }
    platform::Error parseError;
    if (auto parsed = rest::parseJSON(body, &parseError)) {
      callback(true, std::move(*parsed), std::nullopt);
    } else {
      // A body that is not valid JSON is handed on as binary Json holding its raw bytes, together
      // with the parse error.
      callback(false, Json::binary(std::vector<std::uint8_t>(body.begin(), body.end())), parseError);
    }
  });
}

}  // namespace corvane::common
