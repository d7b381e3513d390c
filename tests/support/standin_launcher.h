#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "support/test_support.h"

namespace tarvio {
class Process;
}

namespace tarvio::test {

// A stand-in server of tests/standins/ started on a free 127.0.0.1 port, with its own folder
// (where the local AI server writes .profile) and a record of every request it received. The
// process is killed when the object goes away.
class Standin {
 public:
  // The local AI server; args are its behaviour switches ("--not-ready", "--review", "needs", …).
  static std::unique_ptr<Standin> localAI(const std::vector<std::string>& args = {});
  // The digital-human service, signing with the key of the given .profile.
  static std::unique_ptr<Standin> digitalHuman(const std::filesystem::path& profile,
                                               const std::vector<std::string>& args = {});
  // The backend (account API behind the payload sealing); args as its --help lists them.
  static std::unique_ptr<Standin> backend(const std::vector<std::string>& args = {});
  // An OpenAI-compatible chat completions API (the DeepSeek chat API); "--key" sets the key it wants.
  static std::unique_ptr<Standin> chat(const std::vector<std::string>& args = {});
  // The Node.js distribution site of the HTML renderer's runtime install (node_dist_server.py);
  // args: --node, --npm-cli, --cache and --knob switches.
  static std::unique_ptr<Standin> nodeDist(const std::vector<std::string>& args);
  // The four GitHub services and an unlisted port (github_server.py) over a fixture tree
  // <owner>/<repo>/<ref>/...; the five ports are written to portsFile as JSON before it announces.
  static std::unique_ptr<Standin> github(const std::filesystem::path& fixture, const std::filesystem::path& portsFile);
  ~Standin();

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The server's own folder and its key file (local AI server only).
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path profilePath() const { return dir_ / ".profile"; }

  // Every request received so far (since forgetRequests): {method, path, query, headers, body, status}.
  std::vector<nlohmann::json> requests() const;
  // Later calls of requests() leave out what was received until now: a server shared by the tests
  // of a suite, which may run in one process, shows each test its own requests only.
  void forgetRequests();
  std::vector<nlohmann::json> requestsTo(const std::string& path) const;
  // The last request to the path; fails the test when there is none.
  nlohmann::json lastRequestTo(const std::string& path) const;

  // Makes the server answer method+path with this status and body text until cleared (the
  // signature is still checked and the request recorded).
  void canned(const std::string& method, const std::string& path, int status, const std::string& body);
  void clearCanned();
  // POST /_standin/control with this body (the backend's knobs); GET /_standin/state.
  void control(const nlohmann::json& body);
  nlohmann::json state() const;
  // POSTs body to one of the stand-in's own unsigned control routes ("/_standin/lipsync") and
  // returns its answer; fails the test on any status but 200.
  nlohmann::json controlPost(const std::string& path, const nlohmann::json& body);

  // True while the process runs; waitExit waits up to `limit` for it to end by itself.
  bool running();
  bool waitExit(std::chrono::milliseconds limit);

 private:
  Standin() = default;
  static std::unique_ptr<Standin> start(const std::string& script, std::vector<std::string> args);

  TempDir temp_;
  std::filesystem::path dir_;
  std::filesystem::path record_;
  size_t forgotten_ = 0;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// A lip-sync submission the digital-human stand-in accepts, as the client sends it: a project folder
// under dir with a short real driver video and voice, the keys in order, JSON content type and an
// empty X-Local-GPU-Workflow header.
HttpRequest lipSyncSubmissionRequest(const std::string& baseURL, const std::filesystem::path& dir);

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path old_;
};

// The interpreter that runs the stand-ins (Debian's python3 where present).
std::string standinPython();

}  // namespace tarvio::test
