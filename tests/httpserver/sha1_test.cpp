/*
 * Checks the digest and encoding helpers against fixed vectors: sha1Hex and sha1Bytes on strings,
 * SHA1::hash on raw bytes, and base64 on byte spans. The SHA-1 cases include the block-padding
 * edge lengths.
 */
#include "httpserver/Sha1.hpp"

#include <gtest/gtest.h>

using namespace httpserver;

TEST(Sha1, Rfc3174AndFips180Vectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {"\xC3\xA9", "bf15be717ac1b080b4f1c456692825891ff5073d"},
  };
  for (const auto& [input, hex] : cases) EXPECT_EQ(sha1Hex(input), hex) << input;
  // A million times "a" (RFC 3174 test 3).
  EXPECT_EQ(sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // "é" is hashed over its two UTF-8 bytes.
  const uint8_t twoBytes[] = {0xC3, 0xA9};
  // sha1Bytes of the string must equal SHA1::hash of the same two bytes, so strings are hashed
  // byte for byte with no conversion.
  EXPECT_EQ(sha1Bytes("\xC3\xA9"), SHA1::hash(twoBytes));
  EXPECT_EQ(sha1Bytes("abc").size(), 20u);
}

// A block holds 64 bytes and padding adds at least 9 (the 0x80 byte plus an 8-byte length). So 55
// bytes still fit one block, 56 and 63 spill into a second, 64 fills the first block exactly, and
// 119 is the largest length that fits two.
TEST(Sha1, PaddingBoundaries) {
  // Digests of runs of "a" at the lengths where padding fills or spills a block.
  const std::pair<size_t, const char*> cases[] = {
      {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
  };
  for (const auto& [length, hex] : cases) EXPECT_EQ(sha1Hex(std::string(length, 'a')), hex) << length;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(base64(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size())), expected) << input;
  // 100 bytes form 34 groups of three, the last one short, and each group gives 4 characters: 136
  // characters with padding and no line breaks.
  const std::vector<uint8_t> long_(100, 0);
  EXPECT_EQ(base64(long_).find('\n'), std::string::npos);
  EXPECT_EQ(base64(long_).size(), 136u);
}
