#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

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
  return EVP_sha256();
}

Error cryptoError(CryptoError code, std::string_view what) {
  return Error::withDescription(kCryptoErrorDomain, static_cast<long>(code), what);
}

const EVP_CIPHER* aesFor(std::size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<Bytes> aesCBC(bool encrypt, ByteView key, ByteView iv, ByteView input) {
  const EVP_CIPHER* cipher = aesFor(key.size());
  if (cipher == nullptr) return cryptoError(CryptoError::keySize, "AES keys are 16, 24 or 32 bytes long");
  if (!iv.empty() && iv.size() != 16) return cryptoError(CryptoError::ivSize, "AES-CBC needs a 16-byte vector");
  if (!encrypt && input.size() % 16 != 0) {
    return cryptoError(CryptoError::alignment, "cipher text is not a whole number of blocks");
  }
  std::array<std::uint8_t, 16> zeroIv{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? zeroIv.data() : iv.data(),
                                encrypt ? 1 : 0) != 1) {
    return cryptoError(CryptoError::internal, "cipher set-up failed");
  }
  Bytes out(input.size() + 16);
  int written = 0, final = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1) {
    return cryptoError(CryptoError::internal, "cipher update failed");
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final) != 1) {
    return cryptoError(CryptoError::decode, "bad padding");
  }
  out.resize(static_cast<std::size_t>(written + final));
  return out;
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
  static const std::uint8_t kEmpty = 0;
  HMAC(mdFor(d), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &n);
  out.resize(n);
  return out;
}

Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext) { return aesCBC(true, key, iv, plaintext); }

Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  return aesCBC(false, key, iv, ciphertext);
}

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
