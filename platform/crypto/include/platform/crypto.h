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
enum class CryptoError : long { keySize = 1, ivSize = 2, decode = 3, internal = 4, alignment = 5 };

enum class Digest { md5, sha1, sha224, sha256, sha384, sha512 };

std::size_t digestLength(Digest digest);
Bytes digest(Digest digest, ByteView data);
Bytes hmac(Digest digest, ByteView key, ByteView data);

// AES in CBC mode with PKCS#7 padding. The key is 16, 24 or 32 bytes (AES-128,
// -192, -256); the initialisation vector is 16 bytes, or empty for all zeros.
Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext);
Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// Lower-case hexadecimal text of bytes.
std::string toHex(ByteView bytes);

}  // namespace platform::crypto
