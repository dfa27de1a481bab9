/*
 * Computes SHA-1 digests of a whole byte span in one call: compress handles each full 64-byte
 * block, and the remainder is then padded into one or two final blocks. sha1Bytes and sha1Hex wrap
 * the hash for text, and base64 encodes bytes with the standard alphabet and = padding.
 */
#include "httpserver/Sha1.hpp"

#include <cstdio>

namespace httpserver {

namespace {

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads the block as sixteen big-endian words, expands them to an 80-word schedule, runs 80 rounds
// in four groups of twenty with a different mixing function per group, and then adds the working
// words into the state.
void compress(uint32_t state[5], const uint8_t* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 | uint32_t(block[4 * t + 2]) << 8 |
           uint32_t(block[4 * t + 3]);
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d, d = c, c = rotl(b, 30), b = a, a = temp;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

} // namespace

std::vector<uint8_t> SHA1::hash(std::span<const uint8_t> input) {
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // Bytes in complete blocks: a 130-byte input has whole = 128 and leaves 2 bytes for the tail.
  const size_t whole = input.size() / 64 * 64;
  for (size_t offset = 0; offset < whole; offset += 64) compress(state, input.data() + offset);

  // The tail, the 0x80 marker, zeros and the bit length fill one or two blocks.
  uint8_t tail[128] = {};
  const size_t rest = input.size() - whole;
  for (size_t i = 0; i < rest; ++i) tail[i] = input[whole + i];
  tail[rest] = 0x80;
  // The length takes the last 8 bytes of the final block, so a tail of up to 55 bytes plus the
  // marker fits in one block; at 56 or more a second block is needed, e.g. rest = 56 puts the
  // length in bytes 120 to 127.
  const size_t tailLength = rest < 56 ? 64 : 128;
  // The length is counted in bits and written big-endian; the zero-initialised tail supplies the
  // padding zeros.
  const uint64_t bits = static_cast<uint64_t>(input.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tailLength - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress(state, tail);
  if (tailLength == 128) compress(state, tail + 64);

  // Each state word is emitted most significant byte first, giving 20 bytes.
  std::vector<uint8_t> digest(20);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  return digest;
}

std::vector<uint8_t> sha1Bytes(std::string_view text) {
  return SHA1::hash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string sha1Hex(std::string_view text) {
  std::string hex;
  hex.reserve(40);
  // Room for two hex digits plus the terminating NUL that snprintf writes.
  char pair[3];
  for (const uint8_t byte : sha1Bytes(text)) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// Example: the single byte 0x4D gives indices 19 and 16, then two pad signs, producing "TQ==".
std::string base64(std::span<const uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output size: every started group of three bytes yields four characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i) {
    // Missing bytes count as zero; one leftover byte yields two characters and two pads, and two
    // leftover bytes yield three characters and one pad.
    const uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

} // namespace httpserver
