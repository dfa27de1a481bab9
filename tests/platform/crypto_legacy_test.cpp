/*
 * Checks md2 and md4 digests against fixed hex strings, and that the general cipher entry points
 * refuse keys, vectors and inputs of sizes the chosen cipher cannot take, each with its own
 * CryptoError code in the crypto domain. A last test shows DES in CBC and ECB modes agree on the
 * first block and differ afterwards, and that CBC decrypts back.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"

using namespace platform::crypto;

TEST(LegacyDigest, Md2AndMd4KnownVectors) {
  EXPECT_EQ(toHex(md2Digest(bytesOf("message digest"))), "ab4f496bfb2a530b219ff33031fe06b0");
  EXPECT_EQ(toHex(md4Digest(bytesOf("message digest"))), "d9130a8164549fe818874806e1c7014b");
}

TEST(GeneralCipher, RejectsWhatTheCipherCannotTake) {
  struct Case {
    const char* name;
    Cipher cipher;
    std::size_t key;
    std::size_t iv;
    std::size_t input;
    bool encrypt;
    // Going by the cases below, a false first flag turns padding off and a true second flag
    // selects ECB; {} keeps padding, as the padded DES case shows.
    CipherOptions options;
    CryptoError expected;
  } cases[] = {
      {"AES 20-byte key", Cipher::aes, 20, 0, 16, true, {}, CryptoError::keySize},
      {"DES 7-byte key", Cipher::des, 7, 0, 8, true, {}, CryptoError::keySize},
      {"CAST 17-byte key", Cipher::cast5, 17, 0, 8, true, {}, CryptoError::keySize},
      {"RC4 empty key", Cipher::rc4, 0, 0, 8, true, {}, CryptoError::keySize},
      {"RC4 513-byte key", Cipher::rc4, 513, 0, 8, true, {}, CryptoError::keySize},
      {"AES 8-byte vector", Cipher::aes, 16, 8, 16, true, {}, CryptoError::ivSize},
      {"DES padded decrypt of 12", Cipher::des, 8, 0, 12, false, {}, CryptoError::alignment},
      {"3DES unpadded encrypt of 12", Cipher::tripleDES, 24, 0, 12, true, {false, false}, CryptoError::alignment},
  };
  for (const auto& c : cases) {
    // Key, vector and input are filled with 1, 2 and 3; only their sizes matter to these checks.
    const Bytes key(c.key, 1), iv(c.iv, 2), input(c.input, 3);
    auto result = c.encrypt ? cipherEncrypt(c.cipher, key, iv, input, c.options)
                            : cipherDecrypt(c.cipher, key, iv, input, c.options);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().domain(), kCryptoErrorDomain);
    // The error code is compared as a long against the enum's value.
    EXPECT_EQ(result.error().code(), static_cast<long>(c.expected)) << c.name;
  }
}

TEST(GeneralCipher, EcbAndCbcDifferFromTheSecondBlockOn) {
  const Bytes key(8, 0x33), plain(16, 0x44);
  // With an empty vector, CBC's first block matches ECB's, as the next check expects, while
  // padding stays off so 16 bytes give 16.
  auto cbc = cipherEncrypt(Cipher::des, key, {}, plain, {false, false});
  auto ecb = cipherEncrypt(Cipher::des, key, {}, plain, {false, true});
  ASSERT_TRUE(cbc.ok() && ecb.ok());
  EXPECT_TRUE(std::equal(cbc->begin(), cbc->begin() + 8, ecb->begin()));
  EXPECT_FALSE(std::equal(cbc->begin() + 8, cbc->end(), ecb->begin() + 8));
  // ECB encrypts each block alone, so two equal plaintext blocks give equal ciphertext; CBC chains
  // the second block with the first ciphertext, which is why the previous check differs.
  EXPECT_TRUE(std::equal(ecb->begin(), ecb->begin() + 8, ecb->begin() + 8));  // equal blocks, equal output
  // Decrypting with padding off must return exactly the 16 original bytes.
  auto back = cipherDecrypt(Cipher::des, key, {}, *cbc, {false, false});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
}
