// Digests, ciphers, HMAC and hex text over byte buffers, with the status
// codes and error texts of the classic common-crypto interface. The token
// file uses the AES-256 pair; the offline store uses MD5Sum and
// hexadecimalString.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/foundation/error.h"
#include "platform/foundation/result.h"

namespace corvane::common {

using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;

// Statuses: 0 success, negative failure.
using CCCryptorStatus = std::int32_t;
inline constexpr CCCryptorStatus kCCSuccess = 0;
inline constexpr CCCryptorStatus kCCParamError = -4300;
inline constexpr CCCryptorStatus kCCBufferTooSmall = -4301;
inline constexpr CCCryptorStatus kCCMemoryFailure = -4302;
inline constexpr CCCryptorStatus kCCAlignmentError = -4303;
inline constexpr CCCryptorStatus kCCDecodeError = -4304;
inline constexpr CCCryptorStatus kCCUnimplemented = -4305;

inline constexpr std::string_view kCommonCryptoErrorDomain = "CommonCryptoErrorDomain";

// Algorithm numbers and option bits.
using CCAlgorithm = std::uint32_t;
inline constexpr CCAlgorithm kCCAlgorithmAES = 0;
inline constexpr CCAlgorithm kCCAlgorithmDES = 1;
inline constexpr CCAlgorithm kCCAlgorithm3DES = 2;
inline constexpr CCAlgorithm kCCAlgorithmCAST = 3;
inline constexpr CCAlgorithm kCCAlgorithmRC4 = 4;
using CCOptions = std::uint32_t;
inline constexpr CCOptions kCCOptionPKCS7Padding = 1;
inline constexpr CCOptions kCCOptionECBMode = 2;

enum CCHmacAlgorithm : std::uint32_t { kCCHmacAlgSHA1 = 0, kCCHmacAlgMD5 = 1 };

// A key or initialisation vector given as data or as text (text is taken as
// its UTF-8 bytes). Always holds its own copy.
class CryptoBytes {
 public:
  CryptoBytes() = default;
  CryptoBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  CryptoBytes(const char* text) : CryptoBytes(std::string_view(text)) {}
  CryptoBytes(const std::string& text) : CryptoBytes(std::string_view(text)) {}
  CryptoBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
  CryptoBytes(const Bytes& data) : bytes_(data) {}

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Status to error: domain "CommonCryptoErrorDomain", code = status, with the
// localized description and, where there is one, the failure reason.
platform::Error errorWithCCCryptorStatus(CCCryptorStatus status);

// Digests.
Bytes MD2Sum(ByteView data);
Bytes MD4Sum(ByteView data);
Bytes MD5Sum(ByteView data);
Bytes SHA1Hash(ByteView data);
Bytes SHA224Hash(ByteView data);
Bytes SHA256Hash(ByteView data);
Bytes SHA384Hash(ByteView data);
Bytes SHA512Hash(ByteView data);

// Fixed-algorithm ciphers: no initialisation vector (all zeros), PKCS#7
// padding, CBC mode. A failure carries errorWithCCCryptorStatus of the
// failing status.
platform::Result<Bytes> AES256EncryptedDataUsingKey(ByteView data, const CryptoBytes& key);
platform::Result<Bytes> decryptedAES256DataUsingKey(ByteView data, const CryptoBytes& key);
platform::Result<Bytes> DESEncryptedDataUsingKey(ByteView data, const CryptoBytes& key);
platform::Result<Bytes> decryptedDESDataUsingKey(ByteView data, const CryptoBytes& key);
platform::Result<Bytes> CASTEncryptedDataUsingKey(ByteView data, const CryptoBytes& key);
platform::Result<Bytes> decryptedCASTDataUsingKey(ByteView data, const CryptoBytes& key);

// General cipher. The key and vector are fitted with FixKeyLengths first; a
// block cipher then uses the vector's first block (zero-filled when shorter),
// no vector meaning all zeros. On failure the result is empty and `status`,
// when given, receives the failing status; on success it receives kCCSuccess.
std::optional<Bytes> dataEncryptedUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCCryptorStatus* status = nullptr);
std::optional<Bytes> dataEncryptedUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCOptions options, CCCryptorStatus* status);
std::optional<Bytes> dataEncryptedUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 const std::optional<CryptoBytes>& iv, CCOptions options,
                                                 CCCryptorStatus* status);
std::optional<Bytes> decryptedDataUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCCryptorStatus* status = nullptr);
std::optional<Bytes> decryptedDataUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCOptions options, CCCryptorStatus* status);
std::optional<Bytes> decryptedDataUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 const std::optional<CryptoBytes>& iv, CCOptions options,
                                                 CCCryptorStatus* status);

// Fits a key to what the algorithm accepts (zero-filling or cutting at the
// end) and then sets the vector, when present, to the key's new length.
//   AES: up to 16 -> 16, 17..24 -> 24, 25 or more -> 32
//   DES: 8; triple DES: 24; CAST: up to 5 -> 5, 6..16 unchanged, more -> 16
//   RC4: more than 512 -> 512; other algorithms unchanged
void FixKeyLengths(CCAlgorithm algorithm, Bytes& key, std::optional<Bytes>& iv);

// HMAC over the data: 16 bytes for MD5, 20 for SHA-1. No key means an empty key.
Bytes HMACWithAlgorithm(ByteView data, CCHmacAlgorithm algorithm, const CryptoBytes& key = {});

// Two lower-case hexadecimal digits per byte, no separators.
std::string hexadecimalString(ByteView data);

}  // namespace corvane::common
