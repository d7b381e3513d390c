#pragma once
// The HTTP shell serving an App's bound methods on loopback, called the way the page calls them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/bindings.h"
#include "platform/http_shell.h"
#include "platform/window_shell.h"

namespace tarvio::test {

class ShellOver {
 public:
  explicit ShellOver(Bindings& bindings) {
    ::setenv("TARVIO_HTTP_TOKEN", token().c_str(), 1);
    ::setenv("TARVIO_DIALOG_TOKEN", dialogToken().c_str(), 1);
    ::setenv("TARVIO_HTTP_PORT", "0", 1);
    shell_ = makeHttpWindowShell();
    options_.bindings = &bindings;
    options_.onBeforeClose = [] { return false; };
    runner_ = std::thread([this] { shell_->run(options_); });
    for (int i = 0; i < 500 && shell_->interfaceOrigin().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string origin = shell_->interfaceOrigin();
    port_ = std::stoi(origin.substr(origin.rfind(':') + 1));
  }
  ~ShellOver() {
    shell_->quit();
    runner_.join();
  }

  // The call's reply: {"ok":true,"result":…} or {"ok":false,"error":"…"}; raw holds its text.
  nlohmann::json call(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/__tarvio/call/" + method,
                    {{"X-Tarvio-Token", token()}, {"Host", "127.0.0.1:" + std::to_string(port_)}}, args.dump(),
                    "application/json");
    if (!r || r->status != 200) throw std::runtime_error("call failed: " + method);
    raw = r->body;
    return nlohmann::json::parse(r->body);
  }
  nlohmann::json result(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
    nlohmann::json r = call(method, args);
    EXPECT_TRUE(r["ok"].get<bool>()) << method << ": " << r.dump();
    return r["result"];
  }
  std::string error(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
    nlohmann::json r = call(method, args);
    EXPECT_FALSE(r["ok"].get<bool>()) << method << ": " << r.dump();
    return r.value("error", "");
  }

  // The shell itself (an App may be attached to it, so its dialogs take the queued answers).
  WindowShell& shell() { return *shell_; }
  // POSTs a body to one of the shell's own routes ("/__tarvio/dialog-answer") as the driver does,
  // which holds the page's token and the dialog token; the HTTP status.
  int post(const std::string& path, const nlohmann::json& body) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post(path,
                    {{"X-Tarvio-Token", token()},
                     {"X-Tarvio-Dialog-Token", dialogToken()},
                     {"Host", "127.0.0.1:" + std::to_string(port_)}},
                    body.dump(), "application/json");
    return r ? r->status : 0;
  }

  std::string raw;

 private:
  static const std::string& token() {
    static const std::string t = "0123456789abcdef0123456789abcdef";
    return t;
  }
  static const std::string& dialogToken() {
    static const std::string t = "89abcdef0123456789abcdef01234567";
    return t;
  }
  WindowOptions options_;
  std::unique_ptr<WindowShell> shell_;
  std::thread runner_;
  int port_ = 0;
};

}  // namespace tarvio::test
