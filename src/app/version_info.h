#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvio {

// The build's embedded version record ("resources/version.json").
struct EmbeddedVersionInfo {
  std::string version;
  int64_t buildNumber = 0;
  std::string channel;
  std::string apiKeyID;            // apiEncryption.keyId
  std::string apiServerPublicKey;  // apiEncryption.serverPublicKey (base64 of 32 bytes)
};

// Decodes a version record. A broken record is reported on standard error and gives the fallback
// "0.0.0", 0, "dev", key id "invalid-version-json" and no key, so backend calls fail rather than
// go out unencrypted.
EmbeddedVersionInfo parseEmbeddedVersionInfo(std::string_view text);
// The record built into this program, decoded once.
const EmbeddedVersionInfo& embeddedVersionInfo();

}  // namespace tarvio
