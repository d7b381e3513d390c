// The bound project methods behind the real HTTP shell, fed raw request bodies the way a page (or
// a hostile local caller) sends them: hostile nesting, broken text, leftovers of a killed write,
// a copy onto itself, and a file that is not a project.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_project.h"
#include "models/project.h"
#include "platform/http_shell.h"
#include "platform/path_grants.h"
#include "platform/window_shell.h"
#include "projects/project_manager.h"
#include "support/store_fixtures.h"
#include "util/errors.h"

using namespace tarvio;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvio::test::StoreFixture;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "00112233445566778899aabbccddeeff";
const std::string kDialogToken = "ffeeddccbbaa99887766554433221100";
const std::string kFFFD = "\xEF\xBF\xBD";

// A project store on disk, its bound methods, and the HTTP shell serving them.
class Bridge {
 public:
  Bridge() {
    ::setenv("TARVIO_HTTP_TOKEN", kToken.c_str(), 1);
    ::setenv("TARVIO_DIALOG_TOKEN", kDialogToken.c_str(), 1);
    ::setenv("TARVIO_HTTP_PORT", "0", 1);
    shell_ = makeHttpWindowShell();
    ProjectBindingDeps deps;
    deps.store = store.pm.get();
    deps.shell = [this] { return shell_.get(); };
    deps.log = [](const std::string&) {};
    deps.recoverCompletedLocalDubbing = [](Project&) { return false; };
    deps.openFolder = [](const fs::path&) {};
    deps.showFile = [](const fs::path&) {};
    // What App checks: here only the store's own project folders are a source.
    grants_.grantOwnedFolder((store.root() / "projects").string());
    deps.openSource = [this](const std::string& source) {
      std::optional<SourceFile> file = grants_.openSource(source, kMaxMediaSourceBytes);
      if (!file) throw Error("只能使用通过文件选择对话框选择的文件: " + source);
      return std::move(*file);
    };
    registerProjectBindings(bindings_, deps);
    options_.bindings = &bindings_;
    options_.onBeforeClose = [] { return false; };
    runner_ = std::thread([this] { shell_->run(options_); });
    for (int i = 0; i < 500 && shell_->interfaceOrigin().empty(); ++i) std::this_thread::sleep_for(10ms);
    const std::string origin = shell_->interfaceOrigin();
    port_ = std::stoi(origin.substr(origin.rfind(':') + 1));
  }
  ~Bridge() {
    shell_->quit();
    runner_.join();
  }

  httplib::Result post(const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c.Post(path, {{"X-Tarvio-Token", kToken}, {"Host", "127.0.0.1:" + std::to_string(port_)}}, body,
                  "application/json");
  }

  // The reply of a call whose argument array is given as raw text.
  json callRaw(const std::string& method, const std::string& body) const {
    auto r = post("/__tarvio/call/" + method, body);
    if (!r) throw std::runtime_error("no reply to " + method);
    EXPECT_EQ(r->status, 200) << method << ": " << r->body;
    return json::parse(r->body);
  }
  json result(const std::string& method, const json& args = json::array()) const {
    json r = callRaw(method, args.dump());
    EXPECT_TRUE(r.value("ok", false)) << method << ": " << r.dump();
    return r["result"];
  }
  std::string error(const std::string& method, const json& args = json::array()) const {
    json r = callRaw(method, args.dump());
    EXPECT_FALSE(r.value("ok", true)) << method << ": " << r.dump();
    return r.value("error", "");
  }
  void answerNextDialog(const fs::path& file) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/__tarvio/dialog-answer",
                    {{"X-Tarvio-Dialog-Token", kDialogToken}, {"Host", "127.0.0.1:" + std::to_string(port_)}},
                    json{{"path", file.string()}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  StoreFixture store;

 private:
  PathGrants grants_;
  Bindings bindings_;
  WindowOptions options_;
  std::unique_ptr<WindowShell> shell_;
  std::thread runner_;
  int port_ = 0;
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(ProjectBridge, DeepNestingIsRefusedAndTheProcessKeepsServing) {
  Bridge b;
  Project p = b.store.pm->CreateProject("深", "/videos/a.mp4");

  auto deep = b.post("/__tarvio/call/GetProject", nested(100000));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  EXPECT_EQ(deep->body, "invalid arguments: invalid JSON: nesting deeper than 512 levels");
  // Deep inside a record the page would send, and as an event, alike.
  auto inRecord = b.post("/__tarvio/call/SaveProject", "[{\"id\":\"" + p.id + "\",\"x\":" + nested(100000) + "}]");
  ASSERT_TRUE(inRecord);
  EXPECT_EQ(inRecord->status, 400);
  auto event = b.post("/__tarvio/emit/page:event", nested(100000));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, 400);

  // Still serving, and nothing was stored.
  EXPECT_EQ(b.result("GetProject", json::array({p.id}))["name"], "深");
  EXPECT_EQ(b.store.read(b.store.projectFile(p.id)).find("\"x\""), std::string::npos);
}

TEST(ProjectBridge, ALoneSurrogateInASavedProjectIsStoredAsReplacement) {
  Bridge b;
  Project p = b.store.pm->CreateProject("片", "/videos/a.mp4");
  json record = b.result("GetProject", json::array({p.id}));
  // An emoji cut in half by the page: JSON.stringify writes the lone half as an escape.
  std::string body =
      "[{\"id\":\"" + p.id + "\",\"revision\":" + record["revision"].dump() +
      ",\"name\":\"片\\ud83d\",\"videoPath\":" + record["videoPath"].dump() +
      ",\"subtitles\":[{\"id\":\"s1\",\"startTime\":1,\"endTime\":2,\"textTranslated\":\"\\ude00尾\"}]}]";
  json reply = b.callRaw("SaveProject", body);
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump();

  const std::string onDisk = b.store.read(b.store.projectFile(p.id));
  EXPECT_NE(onDisk.find("\"name\": \"片" + kFFFD + "\""), std::string::npos) << onDisk;
  EXPECT_NE(onDisk.find("\"textTranslated\": \"" + kFFFD + "尾\""), std::string::npos) << onDisk;
  auto restarted = NewProjectManager(nullptr, {}, b.store.root());
  EXPECT_EQ(restarted->GetProject(p.id).name, "片" + kFFFD);
}

TEST(ProjectBridge, AProjectFileWithAnInvalidByteOpensAndImports) {
  Bridge b;
  Project p;
  p.id = "bad-byte";
  p.name = "good";
  p.videoPath = "/videos/a.mp4";
  b.store.writeProject(p);
  const fs::path file = b.store.projectFile(p.id);
  std::string text = b.store.read(file);
  const std::string good = "\"name\": \"good\"";
  ASSERT_NE(text.find(good), std::string::npos);
  text.replace(text.find(good), good.size(), "\"name\": \"go\xFFod\"");
  tarvio::test::writeFile(file, text);

  EXPECT_EQ(b.result("GetProject", json::array({p.id}))["name"], "go" + kFFFD + "od");

  // The same bytes in a project.json brought in from another folder.
  tarvio::test::TempDir elsewhere;
  tarvio::test::writeFile(elsewhere / "project.json", text);
  b.answerNextDialog(elsewhere / "project.json");
  json opened = b.result("OpenProjectFromFile");
  EXPECT_EQ(opened["id"], p.id);
  EXPECT_EQ(opened["name"], "go" + kFFFD + "od");
  // Written back whole, the replacement is now a valid character.
  EXPECT_NE(b.store.read(elsewhere / "project.json").find("\"name\": \"go" + kFFFD + "od\""), std::string::npos);
}

TEST(ProjectBridge, ASaveRemovesTemporariesAKilledWriteLeftBehind) {
  Bridge b;
  Project p;
  p.id = "killed-write";
  p.name = "t";
  p.videoPath = "/videos/a.mp4";
  b.store.writeProject(p);
  // What an earlier process killed in the middle of its writes left behind.
  const fs::path dir = b.store.projectFile(p.id).parent_path();
  const fs::path staleProject = tarvio::test::leaveKilledTemporary(dir / "project.json");
  const fs::path staleRecent = tarvio::test::leaveKilledTemporary(b.store.root() / "recent_projects.json");
  // A file of the user's, with and without a temporary's name.
  const fs::path userFile = dir / "project.json.tmp-Ab12Cd";
  const fs::path userLookAlike = dir / ".project.json.tmp-Ab12Cd";
  for (const auto& f : {userFile, userLookAlike}) tarvio::test::writeFile(f, "{\"id\":");
  // One a writer busy right now holds.
  tarvio::test::HeldTemporary busy(dir / "project.json");

  json record = b.result("GetProject", json::array({p.id}));
  record["name"] = "t2";
  b.result("SaveProject", json::array({record}));

  EXPECT_FALSE(fs::exists(staleProject));
  EXPECT_FALSE(fs::exists(staleRecent));
  EXPECT_TRUE(fs::exists(userFile));
  EXPECT_TRUE(fs::exists(userLookAlike));
  EXPECT_TRUE(fs::exists(busy.path()));
  EXPECT_EQ(b.store.pm->GetProject(p.id).name, "t2");
}

// A copy onto the file it reads (by its own name or a hard link's) is refused; onto a link to it,
// the link is replaced by the copy. The file keeps its bytes either way.
TEST(ProjectBridge, CopyFileOntoItselfIsRefusedAndKeepsTheFile) {
  Bridge b;
  Project p = b.store.pm->CreateProject("c", "/videos/a.mp4");
  const fs::path dir = b.store.root() / "projects" / p.id;
  const fs::path clip = dir / "clip.bin";
  tarvio::test::writeFile(clip, "precious bytes");
  fs::create_hard_link(clip, dir / "hard.bin");
  fs::create_symlink(clip, dir / "soft.bin");

  struct Case {
    fs::path source;
    std::string name;
  };
  for (const Case& c : {Case{clip, "clip.bin"}, Case{dir / "hard.bin", "clip.bin"}}) {
    SCOPED_TRACE(c.source.string() + " -> " + c.name);
    std::string err = b.error("CopyFile", json::array({c.source.string(), p.id, c.name}));
    EXPECT_EQ(err.rfind("copy project file: source and destination are the same file: ", 0), 0u) << err;
    EXPECT_EQ(tarvio::test::readFile(clip), "precious bytes");
  }
  // A source named through a link or a ".." is not taken at all.
  fs::create_directories(dir / "sub");
  for (const fs::path& source : {dir / "sub" / ".." / "clip.bin", dir / "soft.bin"}) {
    EXPECT_EQ(b.error("CopyFile", json::array({source.string(), p.id, "hard.bin"})),
              "只能使用通过文件选择对话框选择的文件: " + source.string());
    EXPECT_EQ(tarvio::test::readFile(clip), "precious bytes");
  }
  EXPECT_EQ(tarvio::test::readFile(b.result("CopyFile", json::array({clip.string(), p.id, "soft.bin"}))),
            "precious bytes");
  EXPECT_FALSE(fs::is_symlink(dir / "soft.bin"));
  EXPECT_EQ(tarvio::test::readFile(clip), "precious bytes");
  // A real copy still works, and over an existing different file too.
  EXPECT_EQ(tarvio::test::readFile(b.result("CopyFile", json::array({clip.string(), p.id, "copy.bin"}))),
            "precious bytes");
  tarvio::test::writeFile(dir / "other.bin", "a longer text than the copied one");
  EXPECT_EQ(tarvio::test::readFile(b.result("CopyFile", json::array({clip.string(), p.id, "other.bin"}))),
            "precious bytes");
}

TEST(ProjectBridge, OpeningAFileThatIsNotAProjectSaysSoInWords) {
  Bridge b;
  tarvio::test::TempDir elsewhere;
  tarvio::test::writeFile(elsewhere / "notes.json", "hello, not a project");
  b.answerNextDialog(elsewhere / "notes.json");
  EXPECT_EQ(b.error("OpenProjectFromFile"),
            "解析工程失败: invalid JSON at line 1, column 1: syntax error while parsing value - invalid literal; "
            "last read: 'h'");

  tarvio::test::writeFile(elsewhere / "cut.json", "{\"id\": \"p1\", \"name\": ");
  b.answerNextDialog(elsewhere / "cut.json");
  std::string err = b.error("OpenProjectFromFile");
  EXPECT_EQ(err.rfind("解析工程失败: invalid JSON at line 1, column ", 0), 0u) << err;
  EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
}
