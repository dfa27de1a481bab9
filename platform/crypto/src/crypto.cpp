/*
 * Maps each Digest value to an OpenSSL built-in digest and offers one-shot hashing, HMAC, AES-CBC
 * wrappers and lowercase hex output. Hashing and HMAC write into a buffer of the largest possible
 * digest size, then shrink it to the length OpenSSL reports. The AES functions go through
 * cipherEncrypt and cipherDecrypt with their default options.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto.h"

namespace platform::crypto {
namespace {

const EVP_MD* mdFor(Digest d) {
  switch (d) {
    case Digest::md5: return EVP_md5();
    case Digest::sha1: return EVP_sha1();
    case Digest::sha224: return EVP_sha224();
    case Digest::sha256: return EVP_sha256();
    case Digest::sha384: return EVP_sha384();
    case Digest::sha512: return EVP_sha512();
  }
  // A value outside the enum falls back to SHA-256.
  return EVP_sha256();
}

}  // namespace

std::size_t digestLength(Digest d) { return static_cast<std::size_t>(EVP_MD_get_size(mdFor(d))); }

Bytes digest(Digest d, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, mdFor(d), nullptr);
  out.resize(n);
  return out;
}

Bytes hmac(Digest d, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // An empty key still passes a non-null pointer, with length 0.
  static const std::uint8_t kEmpty = 0;
  HMAC(mdFor(d), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &n);
  out.resize(n);
  return out;
}

Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
  return cipherEncrypt(Cipher::aes, key, iv, plaintext);
}

Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  return cipherDecrypt(Cipher::aes, key, iv, ciphertext);
}

// Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5", so the output is
// twice the input length.
std::string toHex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace platform::crypto
