// The quick JSON reader against nlohmann's parser: whatever text the reader
// answers for, nlohmann must accept and build the very same value.
#include "platform/foundation/json_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quick = platform::readJSONText(text);
  if (!quick) return 0;
  auto full = nlohmann::json::parse(text, nullptr, false);
  if (full.is_discarded() || full != *quick || full.dump() != quick->dump()) std::abort();
  return 0;
}
