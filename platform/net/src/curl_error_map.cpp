/*
 * Turns a libcurl result into a URL error code and an Error value. `urlErrorCode` lets the
 * cancelled and timed-out flags win over the CURLcode, then maps each group of related codes to
 * one URL code, with any code not listed giving kUnknown. `transportError` builds the Error from
 * that mapping, and `urlErrorCodeForCurlCode` exposes the mapping with both flags false.
 */
#include "curl_error_map.h"

#include <string>

namespace platform::net::detail {

// The flags are checked before the code, and cancelled before timedOut. For example,
// CURLE_ABORTED_BY_CALLBACK with timedOut true gives kTimedOut, not kCancelled.
long urlErrorCode(CURLcode code, bool cancelled, bool timedOut) {
  if (cancelled) return url_error::kCancelled;
  if (timedOut) return url_error::kTimedOut;
  switch (code) {
    // Success maps to 0 rather than to a URL error code.
    case CURLE_OK:
      return 0;
    case CURLE_OPERATION_TIMEDOUT:
      return url_error::kTimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return url_error::kUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return url_error::kBadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return url_error::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return url_error::kCannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return url_error::kNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return url_error::kHTTPTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
      return url_error::kBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return url_error::kCannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED:
      return url_error::kDataLengthExceedsMaximum;
    case CURLE_ABORTED_BY_CALLBACK:
      return url_error::kCancelled;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return url_error::kSecureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return url_error::kServerCertificateUntrusted;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return url_error::kServerCertificateHasUnknownRoot;
    case CURLE_SSL_CERTPROBLEM:
      return url_error::kClientCertificateRejected;
    default:
      return url_error::kUnknown;
  }
}

Error transportError(CURLcode code, bool cancelled, bool timedOut) {
  long urlCode = urlErrorCode(code, cancelled, timedOut);
  std::string text;
  switch (urlCode) {
    case url_error::kCancelled: text = "cancelled"; break;
    case url_error::kTimedOut: text = "The request timed out."; break;
    // For any other URL code, the text is libcurl's own message for the raw code.
    default: text = curl_easy_strerror(code); break;
  }
  Error error = Error::withDescription(kURLErrorDomain, urlCode, text);
  // The raw CURLcode goes into userInfo only when neither flag is set.
  if (!cancelled && !timedOut) error.userInfo()["CurlCode"] = static_cast<int>(code);
  return error;
}

}  // namespace platform::net::detail

namespace platform::net {

// Takes a plain int so callers need not include libcurl. Both flags are false, so only the code
// decides the result.
long urlErrorCodeForCurlCode(int curlCode) {
  return detail::urlErrorCode(static_cast<CURLcode>(curlCode), false, false);
}

}  // namespace platform::net
