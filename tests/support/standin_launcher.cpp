#include "support/standin_launcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/http_client.h"
#include "platform/process.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace tarvio::test {

namespace fs = std::filesystem;

std::string standinPython() {
  // pyenv-style shims start slowly; the system interpreter has everything the stand-ins need.
  if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return "python3";
}

std::unique_ptr<Standin> Standin::localAI(const std::vector<std::string>& args) {
  return start("local_ai_server.py", args);
}

std::unique_ptr<Standin> Standin::backend(const std::vector<std::string>& args) {
  return start("backend_server.py", args);
}

std::unique_ptr<Standin> Standin::github(const fs::path& fixture, const fs::path& portsFile) {
  return start("github_server.py", {"--fixture", fixture.string(), "--ports-file", portsFile.string()});
}

std::unique_ptr<Standin> Standin::chat(const std::vector<std::string>& args) { return start("chat_server.py", args); }

std::unique_ptr<Standin> Standin::digitalHuman(const fs::path& profile, const std::vector<std::string>& args) {
  // The profile comes first and the caller's switches follow it.
  std::vector<std::string> all = {"--profile", profile.string()};
  all.insert(all.end(), args.begin(), args.end());
  return start("digital_human_server.py", all);
}

std::unique_ptr<Standin> Standin::nodeDist(const std::vector<std::string>& args) {
  return start("node_dist_server.py", args);
}

// Launches the script and blocks until it prints its port or the time is up. The folder and record
// path must be set before the process exists, since they go into its arguments.
std::unique_ptr<Standin> Standin::start(const std::string& script, std::vector<std::string> args) {
  std::unique_ptr<Standin> s(new Standin());
  s->dir_ = s->temp_.path() / "server";
  s->record_ = s->temp_.path() / "requests.jsonl";
  fs::create_directories(s->dir_);

  struct Announce {
    std::mutex mu;
    std::condition_variable cv;
    int port = 0;
    std::string output;
  };
  // The output callbacks share ownership of this, so it stays valid for lines that arrive after
  // start has returned or thrown.
  auto announce = std::make_shared<Announce>();

  ProcessOptions opts;
  opts.argv = {standinPython(), std::string(TARVIO_SOURCE_DIR) + "/tests/standins/" + script,
               "--port",        "0",
               "--record",      s->record_.string()};
  if (script == "local_ai_server.py") {
    opts.argv.push_back("--dir");
    opts.argv.push_back(s->dir_.string());
  }
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dieWithParent = false;  // the test's main thread may not be the one that starts it
  opts.onStdoutLine = [announce](std::string_view line) {
    std::lock_guard lock(announce->mu);
    // "LISTENING " is 10 characters long, so "LISTENING 43127" gives port 43127. Text that is no
    // number gives 0, which leaves the wait below going.
    if (line.rfind("LISTENING ", 0) == 0) {
      announce->port = std::atoi(std::string(line.substr(10)).c_str());
      announce->cv.notify_all();
    }
  };
  opts.onStderrLine = [announce](std::string_view line) {
    std::lock_guard lock(announce->mu);
    // Standard error is kept only to explain a failed start in the exception.
    announce->output.append(line).append("\n");
  };
  s->process_ = std::make_unique<Process>(std::move(opts));

  std::unique_lock lock(announce->mu);
  // The predicate is checked before sleeping, so an announcement made before this line is not
  // missed.
  bool up = announce->cv.wait_for(lock, test::scaled(std::chrono::seconds(60)), [&] { return announce->port > 0; });
  if (!up) {
    std::string output = announce->output;
    // The callbacks take the same mutex, so it is released before the kill; the text was copied
    // while it was still held.
    lock.unlock();
    s->process_->killGroup();
    throw std::runtime_error("stand-in " + script + " did not start: " + output);
  }
  s->port_ = announce->port;
  return s;
}

// Waits for the process even after killing it. The members go after this body, so the temporary
// folder is removed once the server has ended and no longer writes there.
Standin::~Standin() {
  if (process_) {
    if (process_->running()) process_->killGroup();
    process_->wait();
  }
}

// Reads the record file afresh on each call and skips the first forgotten_ requests; blank lines
// are not counted. A file that does not exist yet gives an empty list.
std::vector<nlohmann::json> Standin::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_);
  std::string line;
  size_t seen = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && seen++ >= forgotten_) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// requests() already leaves out the forgotten ones, so its size is added rather than assigned:
// after forgetting 3, two new requests make it 5.
void Standin::forgetRequests() { forgotten_ += requests().size(); }

std::vector<nlohmann::json> Standin::requestsTo(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (r["path"] == path) out.push_back(r);
  }
  return out;
}

nlohmann::json Standin::lastRequestTo(const std::string& path) const {
  auto all = requestsTo(path);
  if (all.empty()) {
    ADD_FAILURE() << "no request to " << path;
    // ADD_FAILURE does not leave the function, so an empty object is returned to the caller.
    return nlohmann::json::object();
  }
  return all.back();
}

namespace {

void postCanned(const std::string& base, const nlohmann::json& body) {
  HttpClient client;
  auto resp = client.postJSON(base + "/_standin/canned", body.dump());
  if (resp.status != 200) throw std::runtime_error("stand-in control failed: " + resp.body);
}

}  // namespace

void Standin::canned(const std::string& method, const std::string& path, int status, const std::string& body) {
  // The status and body here describe the answer to be served later; the control call itself must
  // get 200 or postCanned throws.
  postCanned(baseURL(), {{"method", method}, {"path", path}, {"status", status}, {"body", body}});
}

void Standin::clearCanned() { postCanned(baseURL(), {{"clear", true}}); }

void Standin::control(const nlohmann::json& body) {
  HttpClient client;
  auto resp = client.postJSON(baseURL() + "/_standin/control", body.dump());
  if (resp.status != 200) throw std::runtime_error("stand-in control failed: " + resp.body);
}

nlohmann::json Standin::state() const {
  HttpClient client;
  auto resp = client.get(baseURL() + "/_standin/state");
  if (resp.status != 200) throw std::runtime_error("stand-in state failed: " + resp.body);
  return nlohmann::json::parse(resp.body);
}

// Unlike control, a bad status is a test failure and not an exception; the caller then gets a null
// value.
nlohmann::json Standin::controlPost(const std::string& path, const nlohmann::json& body) {
  HttpClient client;
  auto resp = client.postJSON(baseURL() + path, body.dump());
  EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
  return resp.status == 200 ? nlohmann::json::parse(resp.body) : nlohmann::json();
}

HttpRequest lipSyncSubmissionRequest(const std::string& baseURL, const fs::path& dir) {
  const fs::path project = dir / "lipsync-project";
  fs::create_directories(project);
  const fs::path video = makeColourClip(project / "driver.mp4", 0.4, false);
  const fs::path voice = makeToneWav(project / "voice.wav", 0.4);
  // ordered_json keeps the keys as written here, where plain json would sort them by name.
  nlohmann::ordered_json body{{"project_path", project.string()},
                              {"audio_path", voice.string()},
                              {"video_path", video.string()},
                              {"fine_tune", false},
                              {"target_face_id", 0}};
  HttpRequest req;
  req.method = "POST";
  req.url = baseURL + "/api/lipsync";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Local-GPU-Workflow", "");
  req.body = body.dump();
  return req;
}

bool Standin::running() { return process_ && process_->running(); }

// Polls every 50 ms and never kills the process. The last check catches an exit during the final
// sleep, and answers at once for a zero limit.
bool Standin::waitExit(std::chrono::milliseconds limit) {
  auto until = test::deadlineIn(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !running();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into a string before the change, as setenv may invalidate the pointer from getenv. A
  // variable that was unset leaves old_ empty, which differs from one set to empty text.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Objects for the same variable must end in reverse order of creation, or an older value
// overwrites the right one.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The old folder is read in the initialiser, before the body changes it.
ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing if the old folder is gone.
  fs::current_path(old_, ec);
}

}  // namespace tarvio::test
