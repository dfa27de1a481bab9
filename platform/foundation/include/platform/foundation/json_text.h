// A quick reader for JSON texts.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// The value of a JSON text, the same value nlohmann's parser builds for it
// (non-negative integers unsigned, negative ones signed, the last of repeated
// member names). Reads plain texts in one pass with few copies; answers
// nothing for a text it leaves to nlohmann's parser, which callers then run:
// a malformed one (so that the error is nlohmann's), one nested very deep,
// and one that starts with a byte order mark.
std::optional<nlohmann::json> readJSONText(std::string_view text);

}  // namespace platform
