// JSON texts: the foundation's direct reader for the common records, and
// nlohmann-json for whatever it leaves (so that its values and its errors
// are the outcome there).
#include "hubclient/json_coding.h"
#include "platform/foundation/json_text.h"

namespace hubclient {

nlohmann::json parseJSONText(std::string_view text) {
  if (auto value = platform::readJSONText(text)) return std::move(*value);
  return nlohmann::json::parse(text.begin(), text.end());
}

}  // namespace hubclient
