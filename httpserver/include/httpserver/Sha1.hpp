// SHA-1 digests and Base64 text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

// SHA-1 digests are 20 bytes. Base64 turns each 3 bytes into 4 characters, so 20 bytes become 28
// characters ending in one '='.
struct SHA1 {
  static std::vector<uint8_t> hash(std::span<const uint8_t> input);
};

std::vector<uint8_t> sha1Bytes(std::string_view text);
std::string sha1Hex(std::string_view text);
std::string base64(std::span<const uint8_t> bytes);

} // namespace httpserver
