/*
 * Seals text values with AES-GCM under one 32-byte key kept in a file, and opens them again.
 * Sealing goes through loadOrCreateKey, which makes the key file when there is none. Opening goes
 * through loadKey, which never makes one, since a fresh key could open nothing sealed before. The
 * key is read from disk when needed and not kept in the object.
 */
#include "backend/session_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/crypto.h"
#include "platform/file_writer.h"
#include "util/base64.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr const char* kPrefix = "v1:";

std::mutex& keyCreationMu() {
  static std::mutex mu;
  return mu;
}

Error unreadable() { return Error(ErrSessionSecretUnreadable); }

// Reads a whole small file; nullopt-like empty result with errno for a missing file.
bool readKeyFile(const fs::path& path, std::string& out) {
  // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // One byte more than a key, so an overlong file reads as 33 bytes and fails the callers' size
  // check instead of passing as its first 32.
  char buf[kKeySize + 1];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  out.assign(buf, got);
  return true;
}

}  // namespace

fs::path sessionKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // An empty or relative value is ignored and HOME decides instead.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw Error("session key: neither XDG_CONFIG_HOME nor HOME is set");
    base = fs::path(home) / ".config";
  }
  return base / "tarvio-ai" / "session.key";
}

SessionSecretBox::SessionSecretBox(fs::path keyFile) : keyFile_(std::move(keyFile)) {}

std::string SessionSecretBox::loadKey() const {
  std::string key;
  if (!readKeyFile(keyFile_, key) || key.size() != kKeySize) throw unreadable();
  return key;
}

std::string SessionSecretBox::loadOrCreateKey() const {
  // Held over both the look and the creation, so two threads cannot each find no key and make one.
  std::lock_guard lock(keyCreationMu());
  std::string key;
  if (readKeyFile(keyFile_, key)) {
    if (key.size() != kKeySize) throw Error("session key " + keyFile_.string() + " is damaged");
    return key;
  }
  // errno still comes from the failed open, so no other call may be put in between. Only a missing
  // file leads to a new key; a file that exists but cannot be opened is left alone.
  if (errno != ENOENT) throw Error("read " + keyFile_.string() + ": " + std::strerror(errno));
  // The folder and any made on its way are private (0700).
  makeFolders(keyFile_.parent_path(), 0700);
  // Written aside and renamed into place only where no key is, so another process making its key
  // at the same moment never sees a partial file and exactly one key wins.
  writeNewFileAtomic(keyFile_, crypto::randomBytes(kKeySize), 0600);
  // Read back instead of using the bytes just made, because another process's key may be the one
  // in place.
  if (!readKeyFile(keyFile_, key) || key.size() != kKeySize) {
    throw Error("session key " + keyFile_.string() + " is damaged");
  }
  return key;
}

std::string SessionSecretBox::protect(const std::string& field, const std::string& value) const {
  if (value.empty()) return "";
  const std::string key = loadOrCreateKey();
  crypto::AESGCM cipher(key);
  // A fresh nonce for each value: GCM loses its protection when a nonce repeats under the same
  // key.
  const std::string nonce = crypto::randomBytes(crypto::AESGCM::kNonceSize);
  return kPrefix + base64::encode(nonce + cipher.seal(nonce, value, field));
}

std::string SessionSecretBox::unprotect(const std::string& field, const std::string& sealed) const {
  if (sealed.empty()) return "";
  if (sealed.rfind(kPrefix, 0) != 0) throw unreadable();
  std::string raw;
  try {
    raw = base64::decode(std::string_view(sealed).substr(std::strlen(kPrefix)));
  } catch (const std::exception&) {
    throw unreadable();
  }
  // Also guarantees that the split below finds a whole nonce, as substr throws when it starts past
  // the end.
  if (raw.size() < crypto::AESGCM::kNonceSize + crypto::AESGCM::kTagSize) throw unreadable();
  crypto::AESGCM cipher(loadKey());
  std::string out;
  if (!cipher.open(std::string_view(raw).substr(0, crypto::AESGCM::kNonceSize),
                   std::string_view(raw).substr(crypto::AESGCM::kNonceSize), field, out)) {
    throw unreadable();
  }
  return out;
}

}  // namespace tarvio
