/*
 * Wraps OpenSSL for random bytes, SHA-256, HMAC, X25519 key agreement and AES-256-GCM. The free
 * functions keep no state between calls, while the hash stream and the cipher own OpenSSL contexts
 * behind a private State. Failures throw Error with text drawn from OpenSSL's error queue, except
 * when sealed data is opened, where a bad input is an expected result and gives false. Paths that
 * don't report the queue's text after a failed key derivation or opening still clear it, so that a
 * later, unrelated message doesn't pick up a stale entry.
 */
#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "util/errors.h"

namespace tarvio::crypto {

namespace {

// Call it directly after the failing OpenSSL call, on the same thread, since the queue is per
// thread. It takes the oldest entry and drops the rest; with an empty queue, as when our own size
// check failed, only the given text comes back.
std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

void randomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // RAND_bytes takes an int count, so larger requests go in pieces: 3,000,000,000 bytes become
  // 2,147,483,647 and then 852,516,353. Zero bytes make no call at all.
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) throw Error(opensslError("crypto/rand: random source failed"));
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  randomBytes(out.data(), n);
  return out;
}

std::string sha256(std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; len comes back as 32 for SHA-256 and cuts the
  // result to that.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw Error(opensslError("sha256 failed"));
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

struct SHA256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

SHA256Stream::SHA256Stream() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) throw Error(opensslError("sha256 failed"));
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(s_->ctx); }

void SHA256Stream::update(const char* data, std::size_t n) {
  if (EVP_DigestUpdate(s_->ctx, data, n) != 1) throw Error(opensslError("sha256 failed"));
}

// Finalising ends the context's use, and nothing here initialises it again, so each digest needs a
// new object.
std::string SHA256Stream::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(s_->ctx, md, &len) != 1) throw Error(opensslError("sha256 failed"));
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), md, &len)) {
    throw Error(opensslError("hmac-sha256 failed"));
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string x25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != 32) throw Error("crypto/ecdh: invalid private key size");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  if (!key) throw Error(opensslError("crypto/ecdh: invalid private key"));
  std::string pub(32, '\0');
  // In: the room in the buffer. Out: the bytes written, which must again be 32.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    throw Error(opensslError("crypto/ecdh: cannot compute the public key"));
  }
  return pub;
}

std::string x25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey) {
  if (privateKey.size() != 32) throw Error("crypto/ecdh: invalid private key size");
  if (peerPublicKey.size() != 32) throw Error("crypto/ecdh: invalid public key");
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), peerPublicKey.size()));
  // Both handles are tested together, after the length checks have given wrong sizes their own
  // messages.
  if (!own || !peer) throw Error(opensslError("crypto/ecdh: invalid key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string secret(32, '\0');
  size_t len = secret.size();
  // OpenSSL refuses a result of all zeros (a low-order peer point) in the derive step itself.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 || len != 32) {
    // Every failure of the derive chain gets the same fixed message, so the queue's details are
    // discarded here.
    ERR_clear_error();
    throw Error("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  }
  // ORs all 32 bytes without leaving early; acc stays 0 only if each byte is 0, and the loop's
  // length doesn't depend on the secret.
  unsigned char acc = 0;
  for (char c : secret) acc |= static_cast<unsigned char>(c);
  if (acc == 0) throw Error("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  return secret;
}

// Separate contexts let sealing and opening alternate without setting the key again. The
// destructor also runs when the AESGCM constructor throws, because s_ is already built by then,
// and freeing a null context does nothing.
struct AESGCM::State {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~State() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AESGCM::AESGCM(std::string_view key) : s_(std::make_unique<State>()) {
  if (key.size() != 32) throw Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  s_->enc = EVP_CIPHER_CTX_new();
  s_->dec = EVP_CIPHER_CTX_new();
  // Sets cipher and key but no nonce; each later call passes only a nonce, which keeps the
  // expanded key.
  if (!s_->enc || !s_->dec || EVP_EncryptInit_ex(s_->enc, EVP_aes_256_gcm(), nullptr, bytes(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(s_->dec, EVP_aes_256_gcm(), nullptr, bytes(key), nullptr) != 1) {
    throw Error(opensslError("crypto/aes: cannot set up AES-256-GCM"));
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
AESGCM::~AESGCM() = default;

void AESGCM::seal(const std::uint8_t* nonce, const char* plaintext, std::size_t n, std::string_view aad, char* out) {
  EVP_CIPHER_CTX* c = s_->enc;
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  // The order is fixed by GCM: nonce, then additional data (null output), then text, then the
  // final step, and only then can the tag be read. The final step writes no bytes in GCM, so for n
  // = 100 the ciphertext fills 0 to 99 and the tag 100 to 115. A nonce must never repeat under one
  // key; nothing here checks that.
  if (n > INT_MAX || EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(plaintext), static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(c, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + n) != 1) {
    throw Error(opensslError("crypto/aes: sealing failed"));
  }
}

std::string AESGCM::seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) {
  if (nonce.size() != kNonceSize) throw Error("crypto/aes: invalid nonce size");
  std::string out(plaintext.size() + kTagSize, '\0');
  seal(bytes(nonce), plaintext.data(), plaintext.size(), aad, out.data());
  return out;
}

bool AESGCM::open(const std::uint8_t* nonce, const char* sealed, std::size_t n, std::string_view aad, char* out) {
  // The first test must come first: with n = 10, n - 16 would wrap to a huge unsigned value.
  if (n < kTagSize || n - kTagSize > INT_MAX) return false;
  EVP_CIPHER_CTX* c = s_->dec;
  const std::size_t body = n - kTagSize;
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  unsigned char tag[kTagSize];
  // Copied because the control call takes a non-const pointer.
  std::memcpy(tag, sealed + body, kTagSize);
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(sealed), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    ERR_clear_error();
    return false;
  }
  int fin = 0;
  // The tag is compared only here, after the decrypted bytes are already in out, so callers must
  // not use them before they see true.
  if (EVP_DecryptFinal_ex(c, o + len, &fin) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// A wrong nonce or sealed length leaves out untouched; past that check it is resized and
// overwritten, even when the result is false.
bool AESGCM::open(std::string_view nonce, std::string_view sealed, std::string_view aad, std::string& out) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return false;
  out.assign(sealed.size() - kTagSize, '\0');
  // A zero-length body still needs a valid pointer to write into.
  char dummy = 0;
  return open(bytes(nonce), sealed.data(), sealed.size(), aad, out.empty() ? &dummy : out.data());
}

}  // namespace tarvio::crypto
