#pragma once
// Protection of the session tokens that the interface keeps across restarts, in the place of the
// per-user data protection of the operating system: AES-256-GCM under a random key that only this
// user can read (a 0600 file in a 0700 folder of the user's configuration folder). A copied web
// storage folder or backup holds only sealed values; a value sealed elsewhere, or after the key
// was lost, or altered, does not open.
#include <filesystem>
#include <string>

#include "util/errors.h"

namespace tarvio {

// A value that cannot be opened (no key, another key, altered, not of our form).
inline const Sentinel ErrSessionSecretUnreadable{"session secret cannot be opened"};

// $XDG_CONFIG_HOME/tarvio-ai/session.key, else ~/.config/tarvio-ai/session.key. Throws when
// neither folder is known.
std::filesystem::path sessionKeyPath();

class SessionSecretBox {
 public:
  explicit SessionSecretBox(std::filesystem::path keyFile);

  // "v1:" + base64(nonce | ciphertext | tag), the field name as associated data, so a value moved
  // to another field does not open. Makes the key at first use. An empty value stays empty.
  std::string protect(const std::string& field, const std::string& value) const;
  // The value back; throws ErrSessionSecretUnreadable (never naming the value) when it does not
  // open. An empty text gives an empty value.
  std::string unprotect(const std::string& field, const std::string& sealed) const;

  const std::filesystem::path& keyFile() const { return keyFile_; }

 private:
  std::string loadOrCreateKey() const;
  std::string loadKey() const;

  std::filesystem::path keyFile_;
};

}  // namespace tarvio
