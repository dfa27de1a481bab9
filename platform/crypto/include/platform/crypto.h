// Ciphers, digests and HMAC over OpenSSL's libcrypto. Bad input (wrong key
// or vector length, bad padding, misaligned cipher text) is reported as an
// error value, never by aborting.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/foundation/result.h"

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Errors of this layer: domain "platform.crypto" with these codes.
inline constexpr std::string_view kCryptoErrorDomain = "platform.crypto";
// `unavailable`: the algorithm is not offered on this machine (for example
// when OpenSSL's legacy provider module is missing).
enum class CryptoError : long { keySize = 1, ivSize = 2, decode = 3, internal = 4, alignment = 5, unavailable = 6 };

enum class Digest { md5, sha1, sha224, sha256, sha384, sha512 };

std::size_t digestLength(Digest digest);
Bytes digest(Digest digest, ByteView data);
Bytes hmac(Digest digest, ByteView key, ByteView data);

// AES in CBC mode with PKCS#7 padding. The key is 16, 24 or 32 bytes (AES-128,
// -192, -256); the initialisation vector is 16 bytes, or empty for all zeros.
Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext);
Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// Older digests: MD2 (from Nettle) and MD4 (OpenSSL's legacy provider, Nettle
// where that provider is missing). 16 bytes each; they cannot fail.
Bytes md2Digest(ByteView data);
Bytes md4Digest(ByteView data);

// General symmetric ciphers. DES, CAST5 and RC4 come from OpenSSL's legacy
// provider, which is loaded on first use together with the default one.
//   aes        key 16, 24 or 32 bytes, block 16
//   des        key 8, block 8
//   tripleDES  key 24 (three-key EDE), block 8
//   cast5      key 5 to 16 bytes, block 8
//   rc4        key 1 to 512 bytes, stream cipher (padding and mode ignored)
// Block ciphers run in CBC mode unless `ecb` is set; `pkcs7` pads on
// encryption and checks and strips the padding on decryption. The vector is
// empty (all zeros) or exactly one block long. Without padding the input must
// be a whole number of blocks (CryptoError::alignment); bad padding gives
// CryptoError::decode.
enum class Cipher { aes, des, tripleDES, cast5, rc4 };
struct CipherOptions {
  bool pkcs7 = true;
  bool ecb = false;
};
std::size_t cipherBlockSize(Cipher cipher);
Result<Bytes> cipherEncrypt(Cipher cipher, ByteView key, ByteView iv, ByteView input, CipherOptions options = {});
Result<Bytes> cipherDecrypt(Cipher cipher, ByteView key, ByteView iv, ByteView input, CipherOptions options = {});

// Lower-case hexadecimal text of bytes.
std::string toHex(ByteView bytes);

}  // namespace platform::crypto
