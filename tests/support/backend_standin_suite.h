#pragma once
// A GoogleTest suite sharing one backend stand-in among its tests; each test registers packages
// and releases under names of its own (see prefix()).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "support/standin_launcher.h"

namespace tarvio::test {

class BackendStandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Standin::backend().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Posts to one of the stand-in's own set-up paths (/_standin/...), which must accept it.
  static void post(const std::string& path, const nlohmann::json& body) {
    HttpTextResponse r = HttpClient().postJSON(server_->baseURL() + path, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The running test's name, which starts the names of what it registers.
  std::string prefix() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  inline static Standin* server_ = nullptr;
};

}  // namespace tarvio::test
