// The Windows self-updater's pieces that do not need Windows: the plan, the rendered script, the
// command that starts it, and the wait for its readiness against a real child writing the state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/process.h"
#include "resources/ota_self_updater.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/hex.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The release name is only checked; it never shapes the target, which is the same path for each
// accepted name.
TEST(SelfUpdaterPlan, TheTargetIsTarvioAIBesideTheRunningExecutable) {
  struct Case {
    const char* release;
    const char* error;  // nullptr: accepted
  };
  // Outer spaces are trimmed, both kinds of slash separate parts, and the last part decides, with
  // the extension compared without regard to case. "a.exe/" loses its trailing slash and passes,
  // "v1.exe\setup" fails because its last part is "setup", and a name of separators alone leaves
  // nothing to check.
  const Case cases[] = {
      {"setup.EXE", nullptr},
      {"  dir\\sub/TarvioAI-1.3.exe ", nullptr},
      {"setup.msi", "OTA release executable must use .exe extension: setup.msi"},
      {"setup", "OTA release executable must use .exe extension: setup"},
      {"", "invalid OTA release executable filename"},
      {"   ", "invalid OTA release executable filename"},
      {"\\\\", "invalid OTA release executable filename"},
      {"a.exe/", nullptr},
      {"v1.exe\\setup", "OTA release executable must use .exe extension: v1.exe\\setup"},
  };
  for (const Case& c : cases) {
    // When the call throws, the comparison inside is not reached and the message is compared
    // below; an accepted name must leave the message empty.
    const std::string got = errorOf([&] {
      EXPECT_EQ(updateTargetExecutable("/opt/app/tarvio-ai.exe", c.release), fs::path("/opt/app/TarvioAI.exe"));
    });
    EXPECT_EQ(got, c.error ? c.error : "") << c.release;
  }
}

TEST(SelfUpdaterPlan, FieldsFollowTheStampAndTheSourceMustBeARegularNonEmptyFile) {
  TempDir dir;
  fs::create_directories(dir / "app" / "ota-cache");
  const fs::path pkg = dir / "app" / "ota-cache" / "app-1.3-setup.exe";
  writeFile(pkg, "MZ new build");
  const fs::path exe = dir / "app" / "tarvio-ai.exe";
  // The process id and the stamp are passed in, so the exact file names can be checked below.
  const windowsUpdatePlan p = newWindowsUpdatePlan(pkg, exe, "setup.exe", 4242, 1700000000123456789);
  const std::string dest = (dir / "app" / "TarvioAI.exe").string();
  EXPECT_EQ(p.Source, pkg.string());
  EXPECT_EQ(p.Destination, dest);
  EXPECT_EQ(p.CurrentExecutable, exe.string());
  // The new file and the backup sit beside the destination and carry the same stamp, which keeps
  // the files of one update together and apart from those of another.
  EXPECT_EQ(p.NewFile, dest + ".new-1700000000123456789");
  EXPECT_EQ(p.Backup, dest + ".bak-1700000000123456789");
  // The log goes to the folder of the downloaded package, not that of the executable. The state
  // and cancel files only add a suffix to its path.
  EXPECT_EQ(p.Log, (dir / "app" / "ota-cache" / "update-1700000000123456789.log").string());
  EXPECT_EQ(p.State, p.Log + ".state");
  EXPECT_EQ(p.Cancel, p.Log + ".cancel");
  // The digest arrives as raw bytes in a string, while the plan holds it as hex text. The expected
  // value comes from the content written above, so the plan must have hashed the file itself.
  const std::string d = crypto::sha256("MZ new build");
  EXPECT_EQ(p.SHA256, hexEncode(reinterpret_cast<const unsigned char*>(d.data()), d.size()));
  EXPECT_EQ(p.ParentPID, 4242);
  EXPECT_TRUE(p.Restart);

  // An empty file and a folder share one message. A missing file fails earlier, on opening, and
  // therefore has its own prefix.
  writeFile(dir / "empty.exe", "");
  fs::create_directories(dir / "folder.exe");
  EXPECT_EQ(errorOf([&] { newWindowsUpdatePlan(dir / "empty.exe", exe, "setup.exe", 1); }), "升级包为空或不是普通文件");
  EXPECT_EQ(errorOf([&] { newWindowsUpdatePlan(dir / "folder.exe", exe, "setup.exe", 1); }),
            "升级包为空或不是普通文件");
  EXPECT_EQ(
      errorOf([&] { newWindowsUpdatePlan(dir / "missing.exe", exe, "setup.exe", 1); }).rfind("打开升级包失败: ", 0),
      0u);
  // The package is valid here, so the error can only come from the release name.
  EXPECT_EQ(errorOf([&] { newWindowsUpdatePlan(pkg, exe, "setup.zip", 1); }),
            "OTA release executable must use .exe extension: setup.zip");
}

TEST(SelfUpdaterScript, ThePlanFillsTheOneSlotWithCrLfAndAByteOrderMark) {
  windowsUpdatePlan p;
  p.Source = "C:\\app\\ota-cache\\app-1.3-setup.exe";
  p.Destination = "C:\\app\\TarvioAI.exe";
  p.CurrentExecutable = "C:\\app\\tarvio-ai.exe";
  p.NewFile = p.Destination + ".new-1";
  p.Backup = p.Destination + ".bak-1";
  p.Log = "C:\\app\\ota-cache\\update-1.log";
  p.State = p.Log + ".state";
  p.Cancel = p.Log + ".cancel";
  p.SHA256 = std::string(64, 'a');
  p.ParentPID = 99;
  // The small template mixes both line endings and holds the slot text twice. Only the one in
  // single quotes is filled; the bare one on the last line must survive.
  const std::string out = renderWindowsUpdater(p, "a\r\nb '__UPDATE_PLAN_BASE64__'\nc __UPDATE_PLAN_BASE64__\n");
  // Windows PowerShell reads a script without this mark in the system code page, which would
  // garble the Chinese messages. The check must stop the test on failure, because the comparison
  // below skips exactly three bytes.
  ASSERT_EQ(out.substr(0, 3), "\xEF\xBB\xBF");
  // The encoded text is compared as a whole, so the order of the keys and the lack of spaces in
  // the JSON are fixed too.
  const std::string plan = base64::encode(
      R"({"source":"C:\\app\\ota-cache\\app-1.3-setup.exe","destination":"C:\\app\\TarvioAI.exe",)"
      R"("currentExecutable":"C:\\app\\tarvio-ai.exe","newFile":"C:\\app\\TarvioAI.exe.new-1",)"
      R"("backup":"C:\\app\\TarvioAI.exe.bak-1","log":"C:\\app\\ota-cache\\update-1.log",)"
      R"("state":"C:\\app\\ota-cache\\update-1.log.state","cancel":"C:\\app\\ota-cache\\update-1.log.cancel",)"
      R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","parentPID":99,"restart":true})");
  // The existing CR LF stays a single pair, and each lone LF gains a CR.
  EXPECT_EQ(out.substr(3), "a\r\nb '" + plan + "'\r\nc __UPDATE_PLAN_BASE64__\r\n");

  // The script built into the program has exactly one slot, inside a single-quoted string.
  const std::string_view script = windowsUpdaterScript();
  // Equal first and last positions mean at most one slot. They would also be equal with no slot at
  // all, which the next check rules out.
  EXPECT_EQ(script.find(kUpdatePlanSlot), script.rfind(kUpdatePlanSlot));
  EXPECT_NE(script.find("'__UPDATE_PLAN_BASE64__'"), std::string_view::npos);
  const std::string rendered = renderWindowsUpdater(p);
  EXPECT_EQ(rendered.find("__UPDATE_PLAN_BASE64__"), std::string::npos);
  // A doubled CR would show that an ending which was already CR LF had been converted a second
  // time.
  EXPECT_EQ(rendered.find("\r\r"), std::string::npos);
  // Messages that the script must contain word for word, including the failure text that the wait
  // test below feeds back through the state file.
  for (const char* text :
       {"主程序已取消本次升级", "升级目标路径不属于当前应用目录", "升级包不存在", "升级包复制后的 SHA256 校验失败",
        "等待当前程序退出超时，未替换原程序", "升级后 EXE 的 SHA256 校验失败",
        "; 回退失败: ", "updater ready; waiting for current application to exit"}) {
    EXPECT_NE(script.find(text), std::string_view::npos) << text;
  }
}

// UTF-16LE bytes back to text (ASCII only is enough here).
std::string fromUTF16(const std::string& b) {
  std::string out;
  // Keeps the low byte of each pair, which comes first in little-endian order. The bound drops an
  // odd last byte instead of reading past the end.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(b[i]);
  return out;
}

TEST(SelfUpdaterCommand, DirectWhenWritableElevatedOtherwise) {
  TempDir dir;
  // The folder is writable, so the script runs directly, without a request for elevation.
  const auto direct = windowsUpdaterCommand("C:\\Temp\\tarvio-update-1.ps1", dir.path());
  EXPECT_EQ(direct, (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                              "Bypass", "-File", "C:\\Temp\\tarvio-update-1.ps1"}));
  // Testing whether the folder is writable must leave no file behind; each leftover is reported by
  // its path.
  for (const auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << "write test left " << e.path();

  // A folder that does not exist counts as not writable. The apostrophe in the path is there to
  // test the quoting of the nested command.
  const auto elevated = windowsUpdaterCommand("C:\\Users\\O'Neil\\tarvio-update-2.ps1", dir / "no-such-folder");
  ASSERT_EQ(elevated.size(), 5u);
  // The fifth argument is left out here because it is encoded and is checked in readable form
  // below.
  EXPECT_EQ(std::vector<std::string>(elevated.begin(), elevated.begin() + 4),
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  // PowerShell expects an encoded command as Base64 over UTF-16LE. The path stands inside a
  // single-quoted string, so its apostrophe is doubled, and double quotes inside hold it together
  // as one argument. With -Wait the launcher lives as long as the elevated script, so its exit can
  // be watched.
  EXPECT_EQ(
      fromUTF16(base64::decode(elevated[4])),
      "$env:PSModulePath = [IO.Path]::Combine($PSHOME, 'Modules') + [IO.Path]::PathSeparator + $env:PSModulePath; "
      "Start-Process -FilePath 'powershell.exe' -ArgumentList '-NoProfile -NonInteractive -ExecutionPolicy Bypass "
      "-File \"C:\\Users\\O''Neil\\tarvio-update-2.ps1\"' -Verb RunAs -WindowStyle Hidden -Wait -ErrorAction Stop");
  EXPECT_TRUE(canWriteDir(dir.path()));
  EXPECT_FALSE(canWriteDir(dir / "no-such-folder"));
}

// The updater stands in as a real child: a shell script that writes the state file as told.
struct FakeUpdater {
  // Declared before the process, so the folder is destroyed after it.
  TempDir dir;
  windowsUpdatePlan plan;
  std::unique_ptr<Process> process;

  explicit FakeUpdater(const std::string& body) {
    plan.Log = (dir / "update-1.log").string();
    plan.State = plan.Log + ".state";
    plan.Cancel = plan.Log + ".cancel";
    ProcessOptions o;
    // With sh -c the argument after the body becomes $0, so the state path is $1 and the cancel
    // path is $2 in the scripts below.
    o.argv = {"/bin/sh", "-c", body, "sh", plan.State, plan.Cancel};
    process = std::make_unique<Process>(std::move(o));
  }
  // Gives nothing while the child runs and a text once it has ended: "<nil>" for exit code 0,
  // otherwise the code. The probe keeps a pointer to this object and must not outlive it.
  updaterExitProbe probe() {
    return [this]() -> std::optional<std::string> {
      if (process->running()) return std::nullopt;
      const ProcessResult r = process->wait();
      return r.exitCode == 0 ? std::string("<nil>") : "exit status " + std::to_string(r.exitCode);
    };
  }
  std::string wait(std::chrono::milliseconds limit) {
    // Polls every 10 ms, so even the 150 ms limit leaves room for several looks at the state.
    const std::string error = errorOf([&] { waitForWindowsUpdater(probe(), limit, plan, 10ms); });
    // Success gets a visible text because the cases compare prefixes, and an empty expected prefix
    // would match any error.
    return error.empty() ? "(no error)" : error;
  }
};

TEST(SelfUpdaterWait, OutcomesOfTheStateFile) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    const char* want;  // prefix of the error, or "(no error)"
  };
  // A state file that appears late or ends in CR and LF is accepted, and "completed" counts as
  // ready even if the child has already gone. An exit without a state is a failure whatever its
  // code: the case that writes to another path exits with 0 and is still refused.
  const Case cases[] = {
      {"sleep 0.1; printf ready > \"$1\"; sleep 5", 5000ms, "(no error)"},
      {"printf 'ready\\r\\n' > \"$1\"; sleep 5", 5000ms, "(no error)"},
      {"printf completed > \"$1\"", 5000ms, "(no error)"},
      {"printf 'failed:升级包不存在' > \"$1\"; sleep 5", 5000ms, "更新器准备失败: 升级包不存在；日志: "},
      {"sleep 0.05; exit 1", 5000ms, "更新器在就绪前退出（exit status 1），当前程序不会退出；日志: "},
      {"printf ready > \"$1\".other; exit 0", 5000ms, "更新器在就绪前退出（<nil>），当前程序不会退出；日志: "},
      {"sleep 5", 150ms, "更新器准备超时，已取消本次升级，当前程序不会退出；日志: "},
  };
  for (const Case& c : cases) {
    FakeUpdater u(c.script);
    const std::string got = u.wait(c.limit);
    // Only a prefix is compared, because the log path that follows lies in a temporary folder.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.script << " -> " << got;
    // After an early exit the message also names the launcher's log, next to the updater's own.
    if (std::string(c.want).find("在就绪前退出") != std::string::npos) {
      EXPECT_NE(got.find(u.plan.Log + ".launcher.log"), std::string::npos) << got;
    }
    // A timeout must leave the cancel marker behind, since the updater may still be running and
    // has to learn that it was called off. The mask removes the file type bits, so only the
    // permissions are compared: read and write for the owner alone.
    if (std::string(c.want).find("准备超时") != std::string::npos) {
      EXPECT_EQ(readFile(u.plan.Cancel), "cancel");
      struct stat st {};
      ASSERT_EQ(::stat(u.plan.Cancel.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Several scripts are still sleeping at this point. The whole group is ended because the shell
    // may run sleep as a child of its own.
    u.process->killGroup();
  }
}

TEST(SelfUpdaterWait, AnUnwritableCancelMarkerIsSaid) {
  FakeUpdater u("sleep 5");
  // The parent folder does not exist, so writing the marker must fail after the timeout.
  u.plan.Cancel = (u.dir / "missing" / "x.cancel").string();
  const std::string got = u.wait(100ms);
  EXPECT_EQ(got.rfind("更新器准备超时，取消标记写入失败（", 0), 0u) << got;
  // Without a marker the updater cannot be told to stop, so the message asks for the program to be
  // kept running, and it still names the log.
  EXPECT_NE(got.find("请保持当前程序运行，等待更新器退出；日志: " + u.plan.Log), std::string::npos) << got;
  u.process->killGroup();
}

}  // namespace
