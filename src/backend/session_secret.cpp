#include "backend/session_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/crypto.h"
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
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

void makePrivateFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (!dir.parent_path().empty() && dir.parent_path() != dir) makePrivateFolder(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("create " + dir.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

fs::path sessionKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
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
  std::lock_guard lock(keyCreationMu());
  std::string key;
  if (readKeyFile(keyFile_, key)) {
    if (key.size() != kKeySize) throw Error("session key " + keyFile_.string() + " is damaged");
    return key;
  }
  if (errno != ENOENT) throw Error("read " + keyFile_.string() + ": " + std::strerror(errno));
  makePrivateFolder(keyFile_.parent_path());
  // Written aside and linked into place, so another process making its key at the same moment
  // never sees a partial file and exactly one key wins.
  std::string tmp = (keyFile_.parent_path() / ".session.key.XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw Error("create session key: " + std::string(std::strerror(errno)));
  ::fchmod(fd, 0600);
  const std::string fresh = crypto::randomBytes(kKeySize);
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  ::close(fd);
  int linked = ok ? ::link(tmp.c_str(), keyFile_.c_str()) : -1;
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!ok) throw Error("write session key: " + std::string(std::strerror(linkErr)));
  if (linked != 0 && linkErr != EEXIST) throw Error("create " + keyFile_.string() + ": " + std::strerror(linkErr));
  if (!readKeyFile(keyFile_, key) || key.size() != kKeySize) {
    throw Error("session key " + keyFile_.string() + " is damaged");
  }
  return key;
}

std::string SessionSecretBox::protect(const std::string& field, const std::string& value) const {
  if (value.empty()) return "";
  const std::string key = loadOrCreateKey();
  crypto::AESGCM cipher(key);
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
