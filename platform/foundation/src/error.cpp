/*
 * Builds Error values that keep their message in userInfo under the localized-description key.
 * When that key is missing or not a string, a generic sentence naming the domain and code stands
 * in. POSIX errors take their text from strerror.
 */
#include <cstring>

#include "platform/foundation/error.h"

namespace platform {

Error Error::withDescription(std::string_view domain, long code, std::string_view description) {
  return Error(std::string(domain), code,
               nlohmann::json{{std::string(kLocalizedDescriptionKey), std::string(description)}});
}

std::string Error::localizedDescription() const {
  auto it = userInfo_.find(kLocalizedDescriptionKey);
  if (it != userInfo_.end() && it->is_string()) return it->get<std::string>();
  // Domain X with code 4 and no description gives "The operation couldn’t be completed. (X error
  // 4.)".
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

Error& Error::setUnderlyingError(Error cause) {
  underlying_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}

std::string Error::debugDescription() const {
  return domain_ + " " + std::to_string(code_) + ": " + localizedDescription();
}

Error posixError(int errnoValue) {
  return Error::withDescription(kPOSIXErrorDomain, errnoValue, std::strerror(errnoValue));
}

}  // namespace platform
