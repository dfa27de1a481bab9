/*
 * Checks digest, HMAC and AES-CBC functions against fixed hex expectations, with digest sizes
 * matching digestLength. It also checks that AES-CBC with padding round-trips, encrypts empty
 * input to one block and treats an empty vector as zeros. Bad AES input has to come back as a
 * CryptoError result with a specific code.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"

using namespace platform::crypto;

namespace {

// Reads two characters at a time as base 16; a trailing odd character is dropped, and stoi throws
// on a pair it cannot parse.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

TEST(Digest, KnownVectorsOfAbc) {
  struct Case {
    Digest digest;
    const char* hex;
  } cases[] = {
      {Digest::md5, "900150983cd24fb0d6963f7d28e17f72"},
      {Digest::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::sha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {Digest::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Digest::sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Digest::sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto d = digest(c.digest, bytesOf("abc"));
    EXPECT_EQ(toHex(d), c.hex);
    // The output size must equal the length digestLength reports for that digest.
    EXPECT_EQ(d.size(), digestLength(c.digest));
  }
  // The digest of empty input is checked as well.
  EXPECT_EQ(toHex(digest(Digest::md5, {})), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Hmac, Rfc2202And4231Vectors) {
  auto key = bytesOf("Jefe");
  auto data = bytesOf("what do ya want for nothing?");
  EXPECT_EQ(toHex(hmac(Digest::md5, key, data)), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(toHex(hmac(Digest::sha1, key, data)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(toHex(hmac(Digest::sha256, key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key and empty data still yield the full 32-byte output.
  EXPECT_EQ(hmac(Digest::sha256, {}, {}).size(), 32u);
}

TEST(AesCbc, NistVectorsAndRoundTrip) {
  // SP 800-38A F.2.1, F.2.3, F.2.5 (first block); PKCS#7 adds one block of padding.
  const auto iv = fromHex("000102030405060708090a0b0c0d0e0f");
  const auto plain = fromHex("6bc1bee22e409f96e93d7e117393172a");
  struct Case {
    const char* key;
    const char* firstBlock;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "4f021db243bc633d7178183a9fa071e8"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
  };
  for (const auto& c : cases) {
    auto key = fromHex(c.key);
    auto enc = aesCBCEncrypt(key, iv, plain);
    ASSERT_TRUE(enc.ok()) << enc.error().debugDescription();
    // 16 bytes of plaintext plus one full block of padding make 32 bytes.
    ASSERT_EQ(enc->size(), 32u);
    // Only the first block is compared; the second block comes from the padding.
    EXPECT_EQ(toHex(ByteView(enc->data(), 16)), c.firstBlock);
    auto dec = aesCBCDecrypt(key, iv, *enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, plain);
  }
  // Empty input encrypts to one block of padding and back to nothing; an
  // empty vector means all zeros.
  auto key = fromHex(cases[2].key);
  auto enc = aesCBCEncrypt(key, {}, {});
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->size(), 16u);
  // Decrypting with an explicit 16 zero bytes recovers empty input only if the empty vector used
  // for encryption was treated as zeros.
  auto dec = aesCBCDecrypt(key, Bytes(16, 0), *enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_TRUE(dec->empty());
}

TEST(AesCbc, BadInputIsAnErrorValue) {
  Bytes key(32, 7), iv(16, 0);
  struct Case {
    const char* name;
    // Each result is computed when the array is built, so failures must arrive as error values and
    // not as exceptions.
    platform::Result<Bytes> result;
    CryptoError code;
  } cases[] = {
      {"short key", aesCBCEncrypt(Bytes(5, 1), iv, bytesOf("x")), CryptoError::keySize},
      {"bad iv", aesCBCEncrypt(key, Bytes(3, 0), bytesOf("x")), CryptoError::ivSize},
      {"misaligned", aesCBCDecrypt(key, iv, Bytes(17, 0)), CryptoError::alignment},
      {"bad padding", aesCBCDecrypt(key, iv, Bytes(16, 0)), CryptoError::decode},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().domain(), kCryptoErrorDomain) << c.name;
    EXPECT_EQ(c.result.error().code(), static_cast<long>(c.code)) << c.name;
  }
}
