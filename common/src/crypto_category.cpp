/*
 * Maps the CCCryptor-style interface (algorithm ids, option flags, status codes) onto the platform
 * crypto library. Every cipher entry point goes through runCryptor. It fits the key and vector
 * lengths with FixKeyLengths, picks the platform cipher, and turns platform errors back into
 * status codes. The fixed-key helpers add PKCS#7 padding and turn a failing status into an Error
 * through errorWithCCCryptorStatus. The digest, HMAC and hex helpers forward straight to the
 * platform library.
 */
#include "corvane/common/crypto_category.h"

#include <algorithm>

namespace corvane::common {
namespace crypto = platform::crypto;

namespace {

// One row of the status table: the description, and a failure reason that is null when the status
// needs none (only success here).
struct StatusText {
  CCCryptorStatus status;
  const char* description;
  const char* reason;
};

// Searched linearly by errorWithCCCryptorStatus; a status not listed here reads "Unknown Error"
// with no failure reason.
constexpr StatusText kStatusTexts[] = {
    {kCCSuccess, "Success", nullptr},
    {kCCParamError, "Parameter Error", "Illegal parameter supplied to encryption/decryption algorithm"},
    {kCCBufferTooSmall, "Buffer Too Small", "Insufficient buffer provided for specified operation"},
    {kCCMemoryFailure, "Memory Failure", "Failed to allocate memory"},
    {kCCAlignmentError, "Alignment Error", "Input size to encryption algorithm was not aligned correctly"},
    {kCCDecodeError, "Decode Error", "Input data did not decode or decrypt correctly"},
    {kCCUnimplemented, "Unimplemented Function", "Function not implemented for the current algorithm"},
};

// Any other algorithm id yields nothing, which runCryptor reports as kCCUnimplemented.
std::optional<crypto::Cipher> cipherFor(CCAlgorithm algorithm) {
  switch (algorithm) {
    case kCCAlgorithmAES: return crypto::Cipher::aes;
    case kCCAlgorithmDES: return crypto::Cipher::des;
    case kCCAlgorithm3DES: return crypto::Cipher::tripleDES;
    case kCCAlgorithmCAST: return crypto::Cipher::cast5;
    case kCCAlgorithmRC4: return crypto::Cipher::rc4;
    default: return std::nullopt;
  }
}

// Errors from another domain, and the key-size, vector-size and internal codes, all collapse into
// kCCParamError; only alignment, decode and unavailable keep a status of their own.
CCCryptorStatus statusFor(const platform::Error& error) {
  if (error.domain() != crypto::kCryptoErrorDomain) return kCCParamError;
  switch (static_cast<crypto::CryptoError>(error.code())) {
    case crypto::CryptoError::alignment: return kCCAlignmentError;
    case crypto::CryptoError::decode: return kCCDecodeError;
    case crypto::CryptoError::unavailable: return kCCUnimplemented;
    case crypto::CryptoError::keySize:
    case crypto::CryptoError::ivSize:
    case crypto::CryptoError::internal: break;
  }
  return kCCParamError;
}

// Every cipher call runs through here. `status` may be null; when given it is set on success and
// on failure alike. Any failure returns nothing, never partial output.
std::optional<Bytes> runCryptor(bool encrypt, ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                const std::optional<CryptoBytes>& iv, CCOptions options, CCCryptorStatus* status) {
  auto fail = [status](CCCryptorStatus s) -> std::optional<Bytes> {
    if (status != nullptr) *status = s;
    return std::nullopt;
  };
  // The copies are fitted, so the caller's key and vector bytes stay untouched.
  Bytes keyBytes = key.bytes();
  std::optional<Bytes> ivBytes;
  if (iv) ivBytes = iv->bytes();
  // Example: a 20-byte AES key is zero-padded to 24 bytes, and a given vector is resized to that
  // same 24 before being cut to one block below.
  FixKeyLengths(algorithm, keyBytes, ivBytes);

  auto cipher = cipherFor(algorithm);
  if (!cipher) return fail(kCCUnimplemented);
  const std::size_t block = crypto::cipherBlockSize(*cipher);
  Bytes vector;
  // Without a vector, or for a cipher whose block size is 1 or less, `vector` stays empty and is
  // passed as such.
  if (ivBytes && block > 1) {
    // Only the first block of the vector is used; a shorter one is zero-filled
    // rather than read past its end.
    vector.assign(block, 0);
    std::copy_n(ivBytes->begin(), std::min(block, ivBytes->size()), vector.begin());
  }
  // Only the PKCS#7 and ECB bits are read from `options`; any other flag bits are ignored.
  crypto::CipherOptions cipherOptions{(options & kCCOptionPKCS7Padding) != 0, (options & kCCOptionECBMode) != 0};
  auto result = encrypt ? crypto::cipherEncrypt(*cipher, keyBytes, vector, data, cipherOptions)
                        : crypto::cipherDecrypt(*cipher, keyBytes, vector, data, cipherOptions);
  if (!result.ok()) return fail(statusFor(result.error()));
  if (status != nullptr) *status = kCCSuccess;
  return std::move(result).value();
}

// The fixed mode: no vector and PKCS#7 padding, with the failing status converted into an Error.
platform::Result<Bytes> fixedCipher(bool encrypt, CCAlgorithm algorithm, ByteView data, const CryptoBytes& key) {
  CCCryptorStatus status = kCCSuccess;
  auto out = runCryptor(encrypt, data, algorithm, key, std::nullopt, kCCOptionPKCS7Padding, &status);
  if (!out) return errorWithCCCryptorStatus(status);
  return std::move(*out);
}

}  // namespace

// The Error carries the status as its code in kCommonCryptoErrorDomain. For example,
// kCCDecodeError gives "Decode Error" plus its failure reason, and kCCSuccess gives only
// "Success".
platform::Error errorWithCCCryptorStatus(CCCryptorStatus status) {
  nlohmann::json info = nlohmann::json::object();
  const auto* entry = std::find_if(std::begin(kStatusTexts), std::end(kStatusTexts),
                                   [status](const StatusText& t) { return t.status == status; });
  if (entry == std::end(kStatusTexts)) {
    info[std::string(platform::kLocalizedDescriptionKey)] = "Unknown Error";
  } else {
    info[std::string(platform::kLocalizedDescriptionKey)] = entry->description;
    if (entry->reason != nullptr) info[std::string(platform::kLocalizedFailureReasonKey)] = entry->reason;
  }
  return platform::Error(std::string(kCommonCryptoErrorDomain), status, std::move(info));
}

Bytes MD2Sum(ByteView data) { return crypto::md2Digest(data); }
Bytes MD4Sum(ByteView data) { return crypto::md4Digest(data); }
Bytes MD5Sum(ByteView data) { return crypto::digest(crypto::Digest::md5, data); }
Bytes SHA1Hash(ByteView data) { return crypto::digest(crypto::Digest::sha1, data); }
Bytes SHA224Hash(ByteView data) { return crypto::digest(crypto::Digest::sha224, data); }
Bytes SHA256Hash(ByteView data) { return crypto::digest(crypto::Digest::sha256, data); }
Bytes SHA384Hash(ByteView data) { return crypto::digest(crypto::Digest::sha384, data); }
Bytes SHA512Hash(ByteView data) { return crypto::digest(crypto::Digest::sha512, data); }

// The AES key size follows the key's length through FixKeyLengths: 16 bytes or fewer runs as 16,
// up to 24 runs as 24, and anything longer is cut to 32.
platform::Result<Bytes> AES256EncryptedDataUsingKey(ByteView data, const CryptoBytes& key) {
  return fixedCipher(true, kCCAlgorithmAES, data, key);
}
platform::Result<Bytes> decryptedAES256DataUsingKey(ByteView data, const CryptoBytes& key) {
  return fixedCipher(false, kCCAlgorithmAES, data, key);
}
// DES always runs with an 8-byte key: longer keys are cut and shorter ones zero-padded.
platform::Result<Bytes> DESEncryptedDataUsingKey(ByteView data, const CryptoBytes& key) {
  return fixedCipher(true, kCCAlgorithmDES, data, key);
}
platform::Result<Bytes> decryptedDESDataUsingKey(ByteView data, const CryptoBytes& key) {
  return fixedCipher(false, kCCAlgorithmDES, data, key);
}
// CAST keys are clamped to 5 to 16 bytes, so a 3-byte key gains two zero bytes and a 20-byte key
// loses four.
platform::Result<Bytes> CASTEncryptedDataUsingKey(ByteView data, const CryptoBytes& key) {
  return fixedCipher(true, kCCAlgorithmCAST, data, key);
}
platform::Result<Bytes> decryptedCASTDataUsingKey(ByteView data, const CryptoBytes& key) {
  return fixedCipher(false, kCCAlgorithmCAST, data, key);
}

// Overloads without `options` pass 0, so no padding bit and no ECB bit; those without a vector
// pass none.
std::optional<Bytes> dataEncryptedUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCCryptorStatus* status) {
  return runCryptor(true, data, algorithm, key, std::nullopt, 0, status);
}
std::optional<Bytes> dataEncryptedUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCOptions options, CCCryptorStatus* status) {
  return runCryptor(true, data, algorithm, key, std::nullopt, options, status);
}
std::optional<Bytes> dataEncryptedUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 const std::optional<CryptoBytes>& iv, CCOptions options,
                                                 CCCryptorStatus* status) {
  return runCryptor(true, data, algorithm, key, iv, options, status);
}
// The same defaulting as the encrypting overloads: options 0 and no vector unless given.
std::optional<Bytes> decryptedDataUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCCryptorStatus* status) {
  return runCryptor(false, data, algorithm, key, std::nullopt, 0, status);
}
std::optional<Bytes> decryptedDataUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 CCOptions options, CCCryptorStatus* status) {
  return runCryptor(false, data, algorithm, key, std::nullopt, options, status);
}
std::optional<Bytes> decryptedDataUsingAlgorithm(ByteView data, CCAlgorithm algorithm, const CryptoBytes& key,
                                                 const std::optional<CryptoBytes>& iv, CCOptions options,
                                                 CCCryptorStatus* status) {
  return runCryptor(false, data, algorithm, key, iv, options, status);
}

// Key sizes per algorithm: AES rounds up to 16, 24 or 32 (a 40-byte key is cut to 32), DES 8, 3DES
// 24, CAST 5 to 16, RC4 at most 512, and any other algorithm keeps its length. Padding adds zero
// bytes. A present vector is resized to the same fitted length as the key.
void FixKeyLengths(CCAlgorithm algorithm, Bytes& key, std::optional<Bytes>& iv) {
  const std::size_t length = key.size();
  std::size_t fitted = length;
  switch (algorithm) {
    case kCCAlgorithmAES: fitted = length <= 16 ? 16 : length <= 24 ? 24 : 32; break;
    case kCCAlgorithmDES: fitted = 8; break;
    case kCCAlgorithm3DES: fitted = 24; break;
    case kCCAlgorithmCAST: fitted = std::clamp<std::size_t>(length, 5, 16); break;
    case kCCAlgorithmRC4: fitted = std::min<std::size_t>(length, 512); break;
    default: break;
  }
  key.resize(fitted, 0);
  if (iv) iv->resize(fitted, 0);
}

// Only MD5 is told apart; every other algorithm id is computed as HMAC-SHA1.
Bytes HMACWithAlgorithm(ByteView data, CCHmacAlgorithm algorithm, const CryptoBytes& key) {
  return crypto::hmac(algorithm == kCCHmacAlgMD5 ? crypto::Digest::md5 : crypto::Digest::sha1, key.bytes(), data);
}

std::string hexadecimalString(ByteView data) { return crypto::toHex(data); }

}  // namespace corvane::common
