/*
 * Checks the crypto category functions against fixed expectations: digests and HMACs against known
 * hex outputs, hex formatting, the mapping from cryptor status codes to error objects, and the
 * cipher helpers. The cipher tests cover known block and stream vectors, how keys and
 * initialisation vectors are fitted to each algorithm's lengths, PKCS#7 padding, and failures
 * reported as statuses. Hex strings in the tables are parsed with a local helper, and cipher
 * results are compared as hex so that a missing result prints as a readable mismatch. One death
 * test runs in a child process so that an environment change affects only that process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "corvane/common/crypto_category.h"

using namespace corvane::common;
namespace crypto = platform::crypto;

namespace {

// Reads two hex digits per byte from left to right. A trailing odd digit is dropped because the
// loop needs i + 1 < size, so "0a1" gives the single byte 0x0a and an empty view gives no bytes.
// std::stoi throws on characters that are not hex digits, which fails the test instead of yielding
// a wrong key.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// An empty optional prints as "<nothing>" rather than being dereferenced, so a cipher call that
// failed shows up as a mismatch against the expected hex.
std::string hex(const std::optional<Bytes>& bytes) { return bytes ? hexadecimalString(*bytes) : "<nothing>"; }

}  // namespace

TEST(CryptoCategoryDigest, KnownVectors) {
  // Each row pairs a digest function pointer with its input text and expected lower-case hex, so
  // every algorithm is checked through the same loop.
  struct Case {
    Bytes (*digest)(ByteView);
    const char* input;
    const char* hex;
  } cases[] = {
      {MD2Sum, "", "8350e5a3e24c153df2275c9f80692773"},
      {MD2Sum, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {MD4Sum, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {MD4Sum, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {MD5Sum, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {MD5Sum, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {SHA1Hash, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {SHA224Hash, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {SHA256Hash, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {SHA384Hash, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {SHA512Hash, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    // Streaming c.hex into the failure message identifies the row, since the table rows have no
    // names of their own.
    EXPECT_EQ(hexadecimalString(c.digest(crypto::bytesOf(c.input))), c.hex) << c.hex;
  }
}

TEST(CryptoCategoryHex, LowerCaseTwoDigitsPerByte) {
  // Empty input gives the empty string, and each byte is two digits with a leading zero kept, so
  // 0x00 becomes "00" and 0x0f becomes "0f", not "0" or "f".
  EXPECT_EQ(hexadecimalString(Bytes{}), "");
  EXPECT_EQ(hexadecimalString(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(CryptoCategoryHmac, Rfc2202Vectors) {
  const auto data = crypto::bytesOf("what do ya want for nothing?");
  // MD5 and SHA1 HMAC are checked with the same text key and data, so only the algorithm constant
  // differs between the two calls.
  EXPECT_EQ(hexadecimalString(HMACWithAlgorithm(data, kCCHmacAlgMD5, "Jefe")), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hexadecimalString(HMACWithAlgorithm(data, kCCHmacAlgSHA1, "Jefe")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // No key is the empty key.
  EXPECT_EQ(HMACWithAlgorithm(data, kCCHmacAlgSHA1), HMACWithAlgorithm(data, kCCHmacAlgSHA1, Bytes{}));
  // The MD5 HMAC is 16 bytes long even with the key argument left out.
  EXPECT_EQ(HMACWithAlgorithm(data, kCCHmacAlgMD5).size(), 16u);
}

TEST(CryptoCategoryStatus, ErrorTextsFollowTheStatusTable) {
  // Each row holds a status, its expected localized description, and the failure reason expected
  // in userInfo, or nullptr where no reason entry may exist at all.
  struct Case {
    CCCryptorStatus status;
    const char* description;
    const char* reason;
  } cases[] = {
      {0, "Success", nullptr},
      {-4300, "Parameter Error", "Illegal parameter supplied to encryption/decryption algorithm"},
      {-4301, "Buffer Too Small", "Insufficient buffer provided for specified operation"},
      {-4302, "Memory Failure", "Failed to allocate memory"},
      {-4303, "Alignment Error", "Input size to encryption algorithm was not aligned correctly"},
      {-4304, "Decode Error", "Input data did not decode or decrypt correctly"},
      {-4305, "Unimplemented Function", "Function not implemented for the current algorithm"},
      {-1, "Unknown Error", nullptr},
      {-4306, "Unknown Error", nullptr},
  };
  for (const auto& c : cases) {
    // Every status, including 0 and unknown ones, yields an error in the same domain whose code is
    // the status itself; -1 and -4306, one past the last listed code, both fall back to "Unknown
    // Error" with no reason.
    auto error = errorWithCCCryptorStatus(c.status);
    EXPECT_EQ(error.domain(), "CommonCryptoErrorDomain");
    EXPECT_EQ(error.code(), c.status);
    EXPECT_EQ(error.localizedDescription(), c.description);
    auto reason = error.userInfo().find(platform::kLocalizedFailureReasonKey);
    if (c.reason == nullptr) {
      EXPECT_EQ(reason, error.userInfo().end()) << c.status;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the iterator and must not do
      // so on the end iterator.
      ASSERT_NE(reason, error.userInfo().end()) << c.status;
      EXPECT_EQ(*reason, c.reason);
    }
  }
}

TEST(CryptoCategoryCipher, KnownBlockAndStreamVectors) {
  // Key, vector and texts are hex; a null ivHex passes an empty optional. Options 0 sets no option
  // bits, so in those rows the ciphertext has exactly the plain text's length.
  struct Case {
    const char* name;
    CCAlgorithm algorithm;
    const char* keyHex;
    const char* ivHex;  // nullptr: no vector
    CCOptions options;
    const char* plainHex;
    const char* cipherHex;
  } cases[] = {
      // NIST SP 800-38A, CBC, first block.
      {"AES-128", kCCAlgorithmAES, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", 0,
       "6bc1bee22e409f96e93d7e117393172a", "7649abac8119b246cee98e9b12e9197d"},
      {"AES-256", kCCAlgorithmAES, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "000102030405060708090a0b0c0d0e0f", 0, "6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
      // One block with an all-zero vector is the bare block cipher.
      {"DES", kCCAlgorithmDES, "133457799bbcdff1", nullptr, 0, "0123456789abcdef", "85e813540f0ab405"},
      {"DES ECB", kCCAlgorithmDES, "133457799bbcdff1", nullptr, kCCOptionECBMode, "0123456789abcdef0123456789abcdef",
       "85e813540f0ab40585e813540f0ab405"},
      // RFC 2144: 128-, 80- and 40-bit keys (CAST keeps 5 to 16 bytes as given).
      {"CAST 128", kCCAlgorithmCAST, "0123456712345678234567893456789a", nullptr, 0, "0123456789abcdef",
       "238b4fe5847e44b2"},
      {"CAST 80", kCCAlgorithmCAST, "01234567123456782345", nullptr, 0, "0123456789abcdef", "eb6a711a2c02271b"},
      {"CAST 40", kCCAlgorithmCAST, "0123456712", nullptr, 0, "0123456789abcdef", "7ac816d16e9b302e"},
      // RC4: key "Key", plain text "Plaintext".
      {"RC4", kCCAlgorithmRC4, "4b6579", nullptr, 0, "506c61696e74657874", "bbf316e8d940af0ad3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CryptoBytes> iv;
    if (c.ivHex != nullptr) iv = CryptoBytes(fromHex(c.ivHex));
    // Starts at a value other than kCCSuccess so the later check proves the encryption call wrote
    // the status; decryption reuses the variable, but its status is not checked.
    CCCryptorStatus status = 1;
    auto encrypted =
        dataEncryptedUsingAlgorithm(fromHex(c.plainHex), c.algorithm, fromHex(c.keyHex), iv, c.options, &status);
    EXPECT_EQ(hex(encrypted), c.cipherHex);
    EXPECT_EQ(status, kCCSuccess);
    auto decrypted =
        decryptedDataUsingAlgorithm(fromHex(c.cipherHex), c.algorithm, fromHex(c.keyHex), iv, c.options, &status);
    EXPECT_EQ(hex(decrypted), c.plainHex);
  }
}

TEST(CryptoCategoryCipher, AESPairPadsAFullBlockAndRoundTrips) {
  // Sixteen bytes is exactly one AES block, so PKCS#7 padding adds a whole block: 16 bytes in give
  // 32 out, and decryption strips the padding back to the original 16.
  const Bytes sixteen(16, 0x41);
  auto encrypted = AES256EncryptedDataUsingKey(sixteen, "a key");
  ASSERT_TRUE(encrypted.ok());
  EXPECT_EQ(encrypted->size(), 32u);
  auto decrypted = decryptedAES256DataUsingKey(*encrypted, "a key");
  ASSERT_TRUE(decrypted.ok());
  EXPECT_EQ(*decrypted, sixteen);
  // A key given as text and as its bytes is the same key.
  EXPECT_EQ(*AES256EncryptedDataUsingKey(sixteen, Bytes{'a', ' ', 'k', 'e', 'y'}), *encrypted);

  // Empty input still gets one full padding block, so the ciphertext is 16 bytes and decrypts to
  // zero bytes.
  auto empty = AES256EncryptedDataUsingKey(Bytes{}, "k");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(decryptedAES256DataUsingKey(*empty, "k")->size(), 0u);
}

TEST(CryptoCategoryCipher, KeysAreFittedByTheKeyLengthRule) {
  // The category's result must equal plain AES with the key zero-filled or
  // cut to 16, 24 or 32 bytes and an all-zero vector.
  struct Case {
    // given is the key length passed in, used the length after fitting: up to 16 becomes 16, 17 to
    // 24 becomes 24, and longer becomes 32, so a 20-byte key gets four zero bytes and a 67-byte
    // key loses its last 35.
    std::size_t given;
    std::size_t used;
  } cases[] = {{1, 16}, {16, 16}, {17, 24}, {20, 24}, {24, 24}, {25, 32}, {32, 32}, {67, 32}};
  const auto plain = crypto::bytesOf("the quick brown fox jumps");
  for (const auto& c : cases) {
    Bytes key(c.given);
    // Key bytes are 1, 2, 3 and so on, never zero, so the zero fill added by resize can be told
    // apart from the key itself.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    Bytes fitted = key;
    fitted.resize(c.used, 0);
    // The 25-byte plain text is not a whole number of blocks, so equality also covers how both
    // sides pad the final block.
    auto expected = crypto::aesCBCEncrypt(fitted, {}, plain);
    ASSERT_TRUE(expected.ok());
    auto got = AES256EncryptedDataUsingKey(plain, key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *expected) << "key of " << c.given << " bytes";
  }
}

TEST(CryptoCategoryCipher, FixKeyLengthsTable) {
  struct Case {
    // Each row gives the key length before and after FixKeyLengths: DES becomes 8 from 3 or 20,
    // 3DES becomes 24 from 8 or 30, CAST is raised to 5 and cut to 16, RC4 is cut at 512, and the
    // algorithm value 7 keeps its length of 3.
    CCAlgorithm algorithm;
    std::size_t given;
    std::size_t fitted;
  } cases[] = {
      {kCCAlgorithmAES, 0, 16},   {kCCAlgorithmAES, 16, 16},  {kCCAlgorithmAES, 17, 24},
      {kCCAlgorithmAES, 24, 24},  {kCCAlgorithmAES, 25, 32},  {kCCAlgorithmAES, 67, 32},
      {kCCAlgorithmDES, 3, 8},    {kCCAlgorithmDES, 20, 8},   {kCCAlgorithm3DES, 8, 24},
      {kCCAlgorithm3DES, 30, 24}, {kCCAlgorithmCAST, 1, 5},   {kCCAlgorithmCAST, 5, 5},
      {kCCAlgorithmCAST, 11, 11}, {kCCAlgorithmCAST, 16, 16}, {kCCAlgorithmCAST, 17, 16},
      {kCCAlgorithmRC4, 1, 1},    {kCCAlgorithmRC4, 512, 512}, {kCCAlgorithmRC4, 513, 512},
      {7, 3, 3},
  };
  for (const auto& c : cases) {
    Bytes key(c.given, 0xAB);
    // A 4-byte vector marked 0xCD is resized to the key's fitted length as well, so it grows with
    // zeros or is cut just as the key is.
    std::optional<Bytes> iv = Bytes(4, 0xCD);
    FixKeyLengths(c.algorithm, key, iv);
    ASSERT_EQ(key.size(), c.fitted) << "algorithm " << c.algorithm << " with " << c.given;
    ASSERT_TRUE(iv.has_value());
    EXPECT_EQ(iv->size(), c.fitted);
    // Lengthening fills with zeros, shortening cuts at the end.
    for (std::size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i], i < c.given ? 0xAB : 0x00);
    // The vector's first byte survives in every row, since even the shortest fitted length here, 1
    // for RC4, keeps byte 0.
    EXPECT_EQ((*iv)[0], 0xCD);
    if (iv->size() > 4) {
      EXPECT_EQ(iv->back(), 0x00);
    }
    // An absent vector stays absent; FixKeyLengths fits only a vector that is present.
    std::optional<Bytes> none;
    FixKeyLengths(c.algorithm, key, none);
    EXPECT_FALSE(none.has_value());
  }
}

TEST(CryptoCategoryCipher, BadInputGivesStatusesNotAborts) {
  // A valid ciphertext is made first, so the shortened copy below differs from a good one only by
  // its missing last byte.
  auto good = AES256EncryptedDataUsingKey(crypto::bytesOf("payload"), "key");
  ASSERT_TRUE(good.ok());

  // Not a whole number of blocks.
  Bytes cut(good->begin(), good->end() - 1);
  auto misaligned = decryptedAES256DataUsingKey(cut, "key");
  ASSERT_FALSE(misaligned.ok());
  EXPECT_EQ(misaligned.error().domain(), "CommonCryptoErrorDomain");
  EXPECT_EQ(misaligned.error().code(), kCCAlignmentError);
  EXPECT_EQ(misaligned.error().localizedDescription(), "Alignment Error");

  // A last block whose padding byte is zero can never be valid PKCS#7.
  auto raw = dataEncryptedUsingAlgorithm(Bytes(16, 0x00), kCCAlgorithmAES, "key", 0, nullptr);
  ASSERT_TRUE(raw.has_value());
  auto badPadding = decryptedAES256DataUsingKey(*raw, "key");
  ASSERT_FALSE(badPadding.ok());
  EXPECT_EQ(badPadding.error().code(), kCCDecodeError);
  EXPECT_EQ(badPadding.error().localizedDescription(), "Decode Error");

  // Without padding, encryption of a partial block is misaligned too.
  CCCryptorStatus status = 0;
  // Ten bytes is not a multiple of the 8-byte DES block and options 0 asks for no padding, so
  // there is no result and the status is kCCAlignmentError.
  EXPECT_FALSE(dataEncryptedUsingAlgorithm(Bytes(10, 1), kCCAlgorithmDES, "key", 0, &status).has_value());
  EXPECT_EQ(status, kCCAlignmentError);

  // An empty RC4 key and an unknown algorithm.
  EXPECT_FALSE(dataEncryptedUsingAlgorithm(Bytes(3, 1), kCCAlgorithmRC4, Bytes{}, &status).has_value());
  EXPECT_EQ(status, kCCParamError);
  EXPECT_FALSE(dataEncryptedUsingAlgorithm(Bytes(3, 1), 9, "key", &status).has_value());
  EXPECT_EQ(status, kCCUnimplemented);
}

TEST(CryptoCategoryCipher, FixedPairsRoundTripAndUseTheirAlgorithm) {
  const auto plain = crypto::bytesOf("seventeen bytes!!");
  // Seventeen bytes padded up to the next 8-byte block give 24 bytes of DES ciphertext.
  auto des = DESEncryptedDataUsingKey(plain, "deskey");
  ASSERT_TRUE(des.ok());
  EXPECT_EQ(des->size(), 24u);
  EXPECT_EQ(*decryptedDESDataUsingKey(*des, "deskey"), Bytes(plain.begin(), plain.end()));
  auto cast = CASTEncryptedDataUsingKey(plain, "castkey");
  ASSERT_TRUE(cast.ok());
  // The same plain text under CAST must not equal the DES output, which shows the CAST pair does
  // not reuse DES.
  EXPECT_NE(*cast, *des);
  EXPECT_EQ(*decryptedCASTDataUsingKey(*cast, "castkey"), Bytes(plain.begin(), plain.end()));
  // Equal to the general form with PKCS#7 and no vector.
  EXPECT_EQ(*cast, *dataEncryptedUsingAlgorithm(plain, kCCAlgorithmCAST, "castkey", kCCOptionPKCS7Padding, nullptr));

  // A one-byte key is fitted to 24 bytes on both the encrypting and the decrypting side, so the
  // 3DES round trip works even with a key that short.
  auto tripleDES = dataEncryptedUsingAlgorithm(plain, kCCAlgorithm3DES, "k", kCCOptionPKCS7Padding, nullptr);
  ASSERT_TRUE(tripleDES.has_value());
  EXPECT_EQ(*decryptedDataUsingAlgorithm(*tripleDES, kCCAlgorithm3DES, "k", kCCOptionPKCS7Padding, nullptr),
            Bytes(plain.begin(), plain.end()));
}

TEST(CryptoCategoryCipher, VectorIsFittedToTheKeyThenToOneBlock) {
  // A 5-byte CAST key gives a 5-byte vector: the block's last three bytes are
  // zeros, never whatever lies beyond the buffer.
  const Bytes plain(8, 0x11);
  // The 8-byte text "abcdefgh" is cut to the 5-byte fitted key length and the block's last 3 bytes
  // are zero-filled, which is why it must equal the explicit "abcde" plus three zeros.
  auto shortIv = dataEncryptedUsingAlgorithm(plain, kCCAlgorithmCAST, "12345", CryptoBytes("abcdefgh"), 0, nullptr);
  auto zeroFilled = dataEncryptedUsingAlgorithm(plain, kCCAlgorithmCAST, "12345",
                                                CryptoBytes(Bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0}), 0, nullptr);
  ASSERT_TRUE(shortIv && zeroFilled);
  EXPECT_EQ(*shortIv, *zeroFilled);
  // AES-256 stretches the vector to 32 bytes; only the first 16 count.
  auto longIv = dataEncryptedUsingAlgorithm(plain, kCCAlgorithmAES, Bytes(32, 7), CryptoBytes(Bytes(40, 9)),
                                            kCCOptionPKCS7Padding, nullptr);
  auto expected = crypto::aesCBCEncrypt(Bytes(32, 7), Bytes(16, 9), plain);
  ASSERT_TRUE(longIv && expected.ok());
  EXPECT_EQ(*longIv, *expected);
}

// Without OpenSSL's legacy module, DES must fail with a status and MD4 must
// still answer. Runs in a fresh process so the providers load under the
// changed module path.
TEST(CryptoCategoryLegacyDeathTest, MissingLegacyModuleFailsCleanly) {
  // The threadsafe style re-runs the test binary for the child, so the setenv inside the statement
  // changes the environment of that child only.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("OPENSSL_MODULES", "/nonexistent-openssl-modules", 1);
        CCCryptorStatus status = 0;
        auto des = dataEncryptedUsingAlgorithm(Bytes(8, 1), kCCAlgorithmDES, "key", 0, &status);
        const bool desFailed = !des.has_value() && status == kCCUnimplemented;
        const bool md4Works = hexadecimalString(MD4Sum(crypto::bytesOf("abc"))) == "a448017aaf21d8525fc10ae87aa6729d";
        const bool aesWorks = AES256EncryptedDataUsingKey(Bytes(3, 1), "k").ok();
        std::exit(desFailed && md4Works && aesWorks ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CryptoCategoryCipher, RC4KeysPast512BytesAreCut) {
  Bytes longKey(600);
  for (std::size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes cutKey(longKey.begin(), longKey.begin() + 512);
  const Bytes plain(40, 0x5A);
  // RC4 takes no vector, and nullptr here is the status output, which is not wanted.
  auto fromLong = dataEncryptedUsingAlgorithm(plain, kCCAlgorithmRC4, longKey, nullptr);
  auto fromCut = dataEncryptedUsingAlgorithm(plain, kCCAlgorithmRC4, cutKey, nullptr);
  ASSERT_TRUE(fromLong && fromCut);
  EXPECT_EQ(*fromLong, *fromCut);
  // Comparing against the plain text shows that the cipher changed the data rather than passing it
  // through.
  EXPECT_NE(*fromLong, plain);
}
