/*
 * A small HTTP/1.1 layer over plain sockets for the loopback doubles. `Connection` reads one
 * request per call with Boost.Beast's parser over its own buffer, writes with non-blocking sends,
 * and does every wait through `poll` on both the socket and a stop descriptor, so stopping the
 * double ends every read, write and pause. Free helpers percent-decode, look up headers and build
 * response heads.
 */
#include "http_wire.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

namespace corvane::testsupport::wire {
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kReadSize = 256 * 1024;
// 4 GiB (4 << 30 bytes).
constexpr std::uint64_t kBodyLimit = 4ull << 30;

// -1 for a non-hex digit makes `percentDecode` keep the '%' as it is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on '&', and each item at its first '='. An item without '=' gets an empty value, and
// empty items are skipped: "x=%41&&y" gives (x, "A"), (y, "").
HeaderList parseQuery(std::string_view query) {
  HeaderList items;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    std::size_t eq = item.find('=');
    std::string name = percentDecode(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(item.substr(eq + 1));
    if (!item.empty()) items.emplace_back(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; "%4" at the end or "%zz" is copied
    // literally, and '+' stays '+'.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Names compare case-insensitively and with equal length; the first match wins.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

Connection::~Connection() { ::close(fd_); }

// Returns false on time-out, on a poll error, or once the stop descriptor is readable, even if the
// socket is ready too. Any event on the socket, hang-up included, gives true, and the following
// recv or send then meets the failure.
bool Connection::waitFor(short events, std::chrono::milliseconds limit) {
  pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(fds, 2, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0 || (fds[1].revents & POLLIN)) return false;
  return fds[0].revents != 0;
}

std::optional<RecordedRequest> Connection::readRequest(bool& keepAlive) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  bool continued = false;
  for (;;) {
    if (!buffer_.empty()) {
      // Only the consumed bytes are erased; bytes past the end of this request stay in `buffer_`
      // for the next call.
      std::size_t used = parser.put(boost::asio::buffer(buffer_.data(), buffer_.size()), ec);
      buffer_.erase(0, used);
      // `need_more` only means the message is incomplete.
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return std::nullopt;
      }
      if (parser.is_done()) break;
      // A client that asks before it sends its body (Expect: 100-continue)
      // is told to go on at once.
      if (parser.is_header_done() && !continued) {
        continued = true;
        if (auto length = parser.content_length(); length && *length <= kBodyLimit)
          parser.get().body().reserve(static_cast<std::size_t>(*length));
        if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue") &&
            !writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
          return std::nullopt;
      }
      // More is fed from the buffer only when the parser took something; with `used == 0` it needs
      // fresh bytes, and looping here would spin.
      if (used > 0 && !buffer_.empty()) continue;
    }
    // Each read waits at most `kIoDeadline`; a silent client, a closed peer or a stop yields no
    // request.
    if (!waitFor(POLLIN, kIoDeadline)) return std::nullopt;
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadSize);
    ssize_t n = ::recv(fd_, buffer_.data() + old, kReadSize, 0);
    if (n <= 0) return std::nullopt;
    buffer_.resize(old + static_cast<std::size_t>(n));
  }
  auto& message = parser.get();
  RecordedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // `path` keeps its percent-encoding; only the query items are decoded. `apiPath` is left empty
  // here.
  std::size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = parseQuery(std::string_view(request.target).substr(q + 1));
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  keepAlive = message.keep_alive();
  return request;
}

bool Connection::writeAll(std::string_view data) {
  while (!data.empty()) {
    // `MSG_NOSIGNAL` turns a closed peer into an error instead of SIGPIPE. `MSG_DONTWAIT` keeps
    // `send` from blocking, so a full socket is waited for through `waitFor`, which also sees the
    // stop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitFor(POLLOUT, kIoDeadline)) return false;
      continue;
    }
    // A zero-byte send or any other error ends the write.
    return false;
  }
  return true;
}

// Returns true after the full duration, and false as soon as the peer hangs up or the stop
// descriptor fires.
bool Connection::pause(std::chrono::milliseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(left.count()));
    // After EINTR the remaining time is computed again from the fixed end, so an interruption does
    // not lengthen the pause.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (fds[1].revents & POLLIN) return false;
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  }
}

void Connection::waitUntilClosed() {
  // Blocks until the client leaves or the double stops.
  while (pause(std::chrono::milliseconds(60'000))) {
  }
}

// Example: (404, {Content-Type: text/plain}, 3, false) gives "HTTP/1.1 404 Not Found", then those
// two headers, "Connection: close" and a blank line. Without `contentLength`, the body runs until
// the connection closes.
std::string responseHead(int status, const HeaderList& headers, std::optional<std::size_t> contentLength,
                         bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  if (contentLength) head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace corvane::testsupport::wire
