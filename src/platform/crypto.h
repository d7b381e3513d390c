#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The primitives of the backend's payload sealing and of the session-token protection, on OpenSSL.
// Keys, nonces and outputs are raw bytes held in std::string.
namespace tarvio::crypto {

// n bytes from the operating system's cryptographic random source; throws tarvio::Error on failure.
void randomBytes(void* out, std::size_t n);
std::string randomBytes(std::size_t n);

std::string sha256(std::string_view data);

// SHA-256 over data given in pieces (files too large to hold).
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void update(const char* data, std::size_t n);
  // The 32-byte digest; the object is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
std::string hmacSHA256(std::string_view key, std::string_view data);

// X25519 (RFC 7748). Keys are 32 bytes; the private key is any 32 bytes (clamped by the curve).
std::string x25519PublicKey(std::string_view privateKey);
// The shared secret with a peer's public key. Throws tarvio::Error when a key has the wrong
// length or the peer key is of low order (the secret would be all zero).
std::string x25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey);

// AES-256-GCM with 12-byte nonces and 16-byte tags. The key is set once; every call gives its own
// nonce. One object serves one thread at a time.
class AESGCM {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Throws tarvio::Error unless the key is 32 bytes.
  explicit AESGCM(std::string_view key);
  ~AESGCM();
  AESGCM(const AESGCM&) = delete;
  AESGCM& operator=(const AESGCM&) = delete;

  // Writes n + kTagSize bytes (ciphertext, then tag) to out.
  void seal(const std::uint8_t* nonce, const char* plaintext, std::size_t n, std::string_view aad, char* out);
  std::string seal(std::string_view nonce, std::string_view plaintext, std::string_view aad);
  // Opens n sealed bytes (ciphertext and tag, n >= kTagSize) into out (n - kTagSize bytes); false
  // when they do not authenticate (out is then meaningless).
  bool open(const std::uint8_t* nonce, const char* sealed, std::size_t n, std::string_view aad, char* out);
  bool open(std::string_view nonce, std::string_view sealed, std::string_view aad, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarvio::crypto
