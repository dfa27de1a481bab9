// The general cipher (AES included) and the older digests. OpenSSL 3 keeps DES, CAST5, RC4 and
// MD4 in its legacy provider, which is not loaded by default: it is loaded
// here once, with the default provider beside it (loading any provider
// explicitly stops OpenSSL from loading the default one by itself). When the
// legacy module is missing, those algorithms report CryptoError::unavailable.
#include <nettle/md2.h>
#include <nettle/md4.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <memory>

#include "platform/crypto.h"

namespace platform::crypto {
namespace {

// Function-local statics are initialised once, even with concurrent callers, so every later call
// does nothing. A null handle from a missing module is kept, and later fetches of legacy
// algorithms then fail.
void loadProviders() {
  // The providers stay loaded for the life of the process.
  static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)standard;
}

// The code is stored as a long under the crypto error domain.
Error cryptoError(CryptoError code, std::string_view what) {
  return Error::withDescription(kCryptoErrorDomain, static_cast<long>(code), what);
}

struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdDeleter {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// OpenSSL names for the CBC and ECB modes, the block size in bytes (1 marks a stream cipher), and
// the inclusive range of accepted key lengths.
struct CipherInfo {
  const char* cbcName;
  const char* ecbName;
  std::size_t blockSize;
  std::size_t minKey;
  std::size_t maxKey;
};

CipherInfo infoFor(Cipher cipher, std::size_t keySize) {
  switch (cipher) {
    case Cipher::aes:
      if (keySize == 24) return {"AES-192-CBC", "AES-192-ECB", 16, 24, 24};
      if (keySize == 32) return {"AES-256-CBC", "AES-256-ECB", 16, 32, 32};
      return {"AES-128-CBC", "AES-128-ECB", 16, 16, 16};
    case Cipher::des: return {"DES-CBC", "DES-ECB", 8, 8, 8};
    case Cipher::tripleDES: return {"DES-EDE3-CBC", "DES-EDE3-ECB", 8, 24, 24};
    case Cipher::cast5: return {"CAST5-CBC", "CAST5-ECB", 8, 5, 16};
    // RC4 has no modes, so both names are the same.
    case Cipher::rc4: return {"RC4", "RC4", 1, 1, 512};
  }
  // Here minKey 1 is greater than maxKey 0, so runCipher rejects every key with keySize.
  return {"", "", 1, 1, 0};
}

Result<Bytes> runCipher(bool encrypt, Cipher cipher, ByteView key, ByteView iv, ByteView input,
                        CipherOptions options) {
  loadProviders();
  const CipherInfo info = infoFor(cipher, key.size());
  if (key.size() < info.minKey || key.size() > info.maxKey) {
    return cryptoError(CryptoError::keySize, "key length does not suit the cipher");
  }
  // Only RC4 has block size 1; a stream cipher skips the IV, padding and alignment rules.
  const bool stream = info.blockSize == 1;
  if (!stream && !iv.empty() && iv.size() != info.blockSize) {
    return cryptoError(CryptoError::ivSize, "the vector must be one block long");
  }
  // Alignment is required unless encrypting with padding. For example, decrypting 33 AES bytes
  // fails because 33 % 16 = 1, while padded encryption of 33 bytes yields 48.
  const bool padded = options.pkcs7 && !stream;
  if (!stream && (!padded || !encrypt) && input.size() % info.blockSize != 0) {
    return cryptoError(CryptoError::alignment, "input is not a whole number of blocks");
  }

  std::unique_ptr<EVP_CIPHER, CipherDeleter> evp(
      EVP_CIPHER_fetch(nullptr, options.ecb ? info.ecbName : info.cbcName, nullptr));
  if (!evp) return cryptoError(CryptoError::unavailable, "cipher not available on this system");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  // The first init gives only the cipher, so the key length can be set before the key arrives;
  // CAST5 and RC4 accept more than one length.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), evp.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) {
    return cryptoError(CryptoError::internal, "cipher set-up failed");
  }
  // Sixteen bytes cover the largest block size, so an empty IV becomes an all-zero block.
  std::array<std::uint8_t, 16> zeroIv{};
  const std::uint8_t* ivBytes = iv.empty() ? zeroIv.data() : iv.data();
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), stream ? nullptr : ivBytes, encrypt ? 1 : 0, nullptr) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padded ? 1 : 0) != 1) {
    return cryptoError(CryptoError::internal, "cipher set-up failed");
  }
  // Padding adds at most one block: 32 padded AES bytes produce 48.
  Bytes out(input.size() + info.blockSize);
  int written = 0, final = 0;
  // Empty input still passes a non-null pointer, with length 0.
  static const std::uint8_t kNothing = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.empty() ? &kNothing : input.data(),
                       static_cast<int>(input.size())) != 1) {
    return cryptoError(CryptoError::internal, "cipher update failed");
  }
  // Any failure of the final step, such as a wrong pad on decryption, is reported as decode.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final) != 1) {
    return cryptoError(CryptoError::decode, "bad padding");
  }
  out.resize(static_cast<std::size_t>(written + final));
  return out;
}

}  // namespace

// MD2 is computed by nettle alone, without OpenSSL.
Bytes md2Digest(ByteView data) {
  md2_ctx ctx;
  md2_init(&ctx);
  md2_update(&ctx, data.size(), data.data());
  Bytes out(MD2_DIGEST_SIZE);
  md2_digest(&ctx, out.size(), out.data());
  return out;
}

// OpenSSL's MD4 is used when the legacy provider supplies it. Otherwise, or when the digest fails
// or has the wrong length, nettle computes it, so this never reports an error.
Bytes md4Digest(ByteView data) {
  loadProviders();
  std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "MD4", nullptr));
  Bytes out(MD4_DIGEST_SIZE);
  unsigned int n = 0;
  if (md && EVP_Digest(data.data(), data.size(), out.data(), &n, md.get(), nullptr) == 1 && n == out.size()) {
    return out;
  }
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, data.size(), data.data());
  md4_digest(&ctx, out.size(), out.data());
  return out;
}

// The key size only chooses among the AES variants, all of which have 16-byte blocks.
std::size_t cipherBlockSize(Cipher cipher) { return infoFor(cipher, 16).blockSize; }

Result<Bytes> cipherEncrypt(Cipher cipher, ByteView key, ByteView iv, ByteView input, CipherOptions options) {
  return runCipher(true, cipher, key, iv, input, options);
}

Result<Bytes> cipherDecrypt(Cipher cipher, ByteView key, ByteView iv, ByteView input, CipherOptions options) {
  return runCipher(false, cipher, key, iv, input, options);
}

}  // namespace platform::crypto
