#pragma once
// The key pair the backend stand-in (tests/standins/backend_server.py) seals its replies with.
#include <string>

#include <nlohmann/json.hpp>

#include "backend/backend_encryption.h"
#include "support/test_support.h"

namespace tarvio::test {

inline nlohmann::json standinKeys() {
  return nlohmann::json::parse(readFile(std::string(TARVIO_SOURCE_DIR) + "/tests/standins/backend_keys.json"));
}

inline APIEncryptionConfig standinEncryption() {
  const nlohmann::json k = standinKeys();
  return apiEncryptionConfig(k["keyId"], k["publicKey"]);
}

}  // namespace tarvio::test
