// One error value for every failure the platform layer and the modules above
// it report: a domain, an integer code and user information.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// Error domains used across the system.
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// Keys of the user information.
inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr std::string_view kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";

// URL error codes.
namespace url_error {
inline constexpr long kUnknown = -1;
inline constexpr long kCancelled = -999;
inline constexpr long kBadURL = -1000;
inline constexpr long kTimedOut = -1001;
inline constexpr long kUnsupportedURL = -1002;
inline constexpr long kCannotFindHost = -1003;
inline constexpr long kCannotConnectToHost = -1004;
inline constexpr long kNetworkConnectionLost = -1005;
inline constexpr long kDNSLookupFailed = -1006;
inline constexpr long kHTTPTooManyRedirects = -1007;
inline constexpr long kResourceUnavailable = -1008;
inline constexpr long kNotConnectedToInternet = -1009;
inline constexpr long kBadServerResponse = -1011;
inline constexpr long kUserAuthenticationRequired = -1013;
inline constexpr long kZeroByteResource = -1014;
inline constexpr long kCannotDecodeContentData = -1016;
inline constexpr long kCannotParseResponse = -1017;
inline constexpr long kFileDoesNotExist = -1100;
inline constexpr long kDataLengthExceedsMaximum = -1103;
inline constexpr long kSecureConnectionFailed = -1200;
inline constexpr long kServerCertificateHasBadDate = -1201;
inline constexpr long kServerCertificateUntrusted = -1202;
inline constexpr long kServerCertificateHasUnknownRoot = -1203;
inline constexpr long kServerCertificateNotYetValid = -1204;
inline constexpr long kClientCertificateRejected = -1205;
inline constexpr long kCannotLoadFromNetwork = -2000;
inline constexpr long kCannotCreateFile = -3000;
inline constexpr long kCannotOpenFile = -3001;
inline constexpr long kCannotWriteToFile = -3003;
}  // namespace url_error

class Error {
 public:
  Error() = default;
  Error(std::string domain, long code, nlohmann::json userInfo = nlohmann::json::object())
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {
    if (!userInfo_.is_object()) userInfo_ = nlohmann::json::object();
  }

  // An error whose user information holds only a localized description.
  static Error withDescription(std::string_view domain, long code, std::string_view description);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const nlohmann::json& userInfo() const { return userInfo_; }
  nlohmann::json& userInfo() { return userInfo_; }

  // The description under the localized-description key, or a generic text
  // naming the domain and the code.
  std::string localizedDescription() const;

  // The error this one wraps, if any.
  const std::shared_ptr<const Error>& underlyingError() const { return underlying_; }
  Error& setUnderlyingError(Error cause);

  bool is(std::string_view domain, long code) const { return domain_ == domain && code_ == code; }

  // "domain code: description", for log lines.
  std::string debugDescription() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain_ == b.domain_ && a.code_ == b.code_ && a.userInfo_ == b.userInfo_;
  }

 private:
  std::string domain_;
  long code_ = 0;
  nlohmann::json userInfo_ = nlohmann::json::object();
  std::shared_ptr<const Error> underlying_;
};

using OptionalError = std::optional<Error>;

// An error in the POSIX domain for an errno value, described by strerror.
Error posixError(int errnoValue);

}  // namespace platform
