/*
 * Replaces the application's Windows executable by handing the work to a PowerShell script that
 * runs as a separate process. launchWindowsSelfUpdater fixes all paths and the package's digest in
 * a plan, renders the plan into the script, writes the script to a temporary file and starts it,
 * elevated when the target folder is not writable. It then polls until the script reports through
 * the plan's state file, the process ends or the time runs out, in which case the cancel file is
 * written. A normal return means the updater has taken over; an exception means it never reported
 * that it was ready.
 */
#include "resources/ota_self_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/embedded_files.h"
#include "platform/process.h"
#include "platform/self_info.h"
#include "resources/os_text.h"
#include "util/base64.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/hex.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTargetName = "TarvioAI.exe";
constexpr milliseconds kReadyLimit{45000};

// The last element of a name, with either separator, as the product's platform reads it: "" gives
// ".", a name of separators only gives "\".
std::string baseName(std::string name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (name.empty()) return "\\";
  const auto cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// A dot counts only after the last separator: "v1.2/setup" gives "", while "setup.tar.gz" gives
// ".gz".
std::string extensionOf(const std::string& name) {
  const auto sep = name.find_last_of("/\\");
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  return name.substr(dot);
}

// Hashes from the descriptor's current position to the end of the file, so the caller must pass
// one that has not been read yet. Blocks of 128 KiB keep a large package out of memory. A short
// read is no end of file: only 0 ends the loop, and a read interrupted by a signal is repeated.
std::string sha256File(int fd) {
  crypto::SHA256Stream hash;
  std::string buf(128 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  const std::string d = hash.finish();
  return hexEncode(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

// UTF-8 to UTF-16 little-endian bytes (what PowerShell's -EncodedCommand expects).
std::string utf16le(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  auto put = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The fallback for a byte that starts no sequence, or whose sequence would run past the end of
    // s: one U+FFFD for one byte consumed, so the loop still advances.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its
      // upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// A file that does not exist yet reads as "", which waitForWindowsUpdater treats as "no news"
// rather than as an error. Trimming lets the script end its state with a line break.
std::string readState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return gostr::trimSpace(text);
}

// The script's file in the system's temporary folder: tarvio-update-<random>.ps1.
fs::path createScriptFile(const std::string& bytes) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  for (int tries = 0; tries < 100; ++tries) {
    std::uint32_t r = 0;
    crypto::randomBytes(&r, sizeof r);
    const fs::path p = dir / ("tarvio-update-" + std::to_string(r) + ".ps1");
    // O_EXCL makes the open fail if the name is taken, so an existing file is never written over;
    // the loop then draws another random name, up to 100 times. Other errors end the attempt at
    // once.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw Error("open " + p.string() + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    int err = 0;
    // write may accept only part of the bytes, so done moves on by what was taken until the whole
    // script is out.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Some write errors show up only at close, so its result counts too; an earlier write error
    // keeps precedence. Either way the incomplete script is removed below.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
      ::unlink(p.c_str());
      throw Error("write " + p.string() + ": " + std::strerror(err));
    }
    return p;
  }
  throw Error("cannot create the update script in " + dir.string());
}

// Updaters that were handed the application: they outlive it, so nothing here ends them when the
// process winds down.
std::vector<std::shared_ptr<Process>>& runningUpdaters() {
  // Allocated once and never freed, so static destruction at exit does not destroy the Process
  // objects in the list. The mutex below is kept the same way and must be held while the list is
  // touched.
  static auto* list = new std::vector<std::shared_ptr<Process>>();
  return *list;
}
std::mutex& runningUpdatersMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

nlohmann::ordered_json toJson(const windowsUpdatePlan& p) {
  nlohmann::ordered_json j;
  j["source"] = p.Source;
  j["destination"] = p.Destination;
  j["currentExecutable"] = p.CurrentExecutable;
  j["newFile"] = p.NewFile;
  j["backup"] = p.Backup;
  j["log"] = p.Log;
  j["state"] = p.State;
  j["cancel"] = p.Cancel;
  j["sha256"] = p.SHA256;
  j["parentPID"] = p.ParentPID;
  j["restart"] = p.Restart;
  return j;
}

// The release name is only checked, never used in the result: "dist/Setup-2.EXE" passes, because
// the last element counts and case is ignored, yet the path returned still ends in kTargetName. An
// empty name or one of separators only comes back from baseName as "\" and is refused.
fs::path updateTargetExecutable(const fs::path& runningExe, const std::string& releaseFileName) {
  const std::string name = baseName(gostr::trimSpace(releaseFileName));
  if (name.empty() || name == "." || name == "\\") throw Error("invalid OTA release executable filename");
  if (gostr::toLower(extensionOf(name)) != ".exe") {
    throw Error("OTA release executable must use .exe extension: " + releaseFileName);
  }
  return runningExe.parent_path() / kTargetName;
}

windowsUpdatePlan newWindowsUpdatePlan(const fs::path& source, const fs::path& runningExe,
                                       const std::string& releaseFileName, std::int64_t processID, std::int64_t stamp) {
  std::error_code ec;
  // Absolute paths, because the plan is used by another process, whose working directory may
  // differ from this one's.
  const fs::path exe = fs::absolute(runningExe, ec).lexically_normal();
  if (ec) throw Error("abs " + runningExe.string() + ": " + ec.message());
  const fs::path src = fs::absolute(source, ec).lexically_normal();
  if (ec) throw Error("abs " + source.string() + ": " + ec.message());
  const fs::path destination = updateTargetExecutable(exe, releaseFileName);

  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("打开升级包失败: open " + src.string() + ": " + std::strerror(errno));
  // The checks and the digest use the same open descriptor, so they describe one file even if the
  // path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) {
    ::close(fd);
    throw Error("升级包为空或不是普通文件");
  }
  std::string digest;
  try {
    digest = sha256File(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  // One stamp ties the files of an attempt together. With stamp 42 the plan names
  // TarvioAI.exe.new-42 and TarvioAI.exe.bak-42 beside the target, and update-42.log,
  // update-42.log.state and update-42.log.cancel beside the package.
  const std::string s = std::to_string(stamp ? stamp : unixNanos());
  windowsUpdatePlan p;
  p.Source = src.string();
  p.Destination = destination.string();
  p.CurrentExecutable = exe.string();
  p.NewFile = p.Destination + ".new-" + s;
  p.Backup = p.Destination + ".bak-" + s;
  p.Log = (src.parent_path() / ("update-" + s + ".log")).string();
  p.State = p.Log + ".state";
  p.Cancel = p.Log + ".cancel";
  p.SHA256 = digest;
  p.ParentPID = processID;
  p.Restart = true;
  return p;
}

std::string_view windowsUpdaterScript() {
  auto text = embedded::find("resources/ota/windows_self_update.ps1");
  if (!text) throw Error("the self-update script is missing from this build");
  return *text;
}

std::string renderWindowsUpdater(const windowsUpdatePlan& plan, std::string_view script) {
  // As base64 the plan contains no quote characters, whatever its paths hold, so it cannot break
  // the script text around the slot.
  const std::string encoded = base64::encode(jsonio::encode(toJson(plan)));
  std::string text(script);
  const auto at = text.find(kUpdatePlanSlot);
  if (at != std::string::npos) text.replace(at, kUpdatePlanSlot.size(), encoded);
  std::string lf;
  lf.reserve(text.size());
  // Line ends are first reduced to LF and then widened to CR LF, so "a\r\nb\n" becomes
  // "a\r\nb\r\n" and an existing CR LF does not turn into CR CR LF. A CR without a following LF is
  // kept.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  // Windows PowerShell reads a script without this mark in the system's code page, which would
  // garble non-ASCII text.
  std::string out = "\xEF\xBB\xBF";
  out.reserve(lf.size() + lf.size() / 20 + 3);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Answers by really creating a file and removing it again, which takes access rules into account
// that mode bits may not show. The random name with O_EXCL keeps existing files untouched; any
// failure to create counts as not writable.
bool canWriteDir(const fs::path& folder) {
  std::uint64_t r = 0;
  crypto::randomBytes(&r, sizeof r);
  const fs::path probe = folder / (".write-test-" + std::to_string(r));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::vector<std::string> windowsUpdaterCommand(const fs::path& script, const fs::path& destFolder) {
  if (canWriteDir(destFolder)) {
    return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string()};
  }
  // The double quotes keep a script path with spaces in one argument. The whole list then goes
  // into a single-quoted PowerShell string, where a quote is written twice: "O'Neil" becomes
  // "O''Neil".
  std::string inner = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"" + script.string() + "\"";
  std::string quoted;
  for (char c : inner) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  // -Wait keeps the outer PowerShell alive as long as the elevated one, so the exit probe, which
  // sees only the outer process, stays meaningful. -ErrorAction Stop turns a refused consent
  // prompt into a failure of the outer process. Encoding the command avoids another round of
  // command-line quoting.
  const std::string command =
      "$env:PSModulePath = [IO.Path]::Combine($PSHOME, 'Modules') + [IO.Path]::PathSeparator + $env:PSModulePath; "
      "Start-Process -FilePath 'powershell.exe' -ArgumentList '" +
      quoted + "' -Verb RunAs -WindowStyle Hidden -Wait -ErrorAction Stop";
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand", base64::encode(utf16le(command))};
}

// Each round looks at the state file, then at the process, then at the clock, so a report that has
// already arrived wins over an exit or a timeout. An empty probe skips the second step. The steady
// clock keeps the limit independent of changes to the system time.
void waitForWindowsUpdater(const updaterExitProbe& exited, milliseconds limit, const windowsUpdatePlan& plan,
                           milliseconds tick) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // 7 is the length of "failed:"; "failed: disk full" gives "disk full". Both callers check the
  // prefix first.
  auto failedReason = [](const std::string& state) { return gostr::trimSpace(state.substr(7)); };
  while (true) {
    const std::string state = readState(plan.State);
    if (state == "ready" || state == "completed") return;
    if (state.rfind("failed:", 0) == 0) {
      throw Error("更新器准备失败: " + failedReason(state) + "；日志: " + plan.Log);
    }
    if (std::optional<std::string> result = exited ? exited() : std::nullopt) {
      // The script may have written its last word between the read above and its exit, so the
      // state is read again before the exit is judged. Only "completed" is good enough now: a
      // "ready" from a process that has ended does not count.
      const std::string last = readState(plan.State);
      if (last == "completed") return;
      if (last.rfind("failed:", 0) == 0) throw Error("更新器准备失败: " + failedReason(last) + "；日志: " + plan.Log);
      throw Error("更新器在就绪前退出（" + *result + "），当前程序不会退出；日志: " + plan.Log + ".launcher.log");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The cancel file tells the updater that the application has given up on it. If it cannot be
      // written, the updater may still be waiting, hence the separate message asking the user to
      // keep the application open.
      int fd = ::open(plan.Cancel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool written = fd >= 0;
      std::string why = written ? "" : std::strerror(errno);
      if (written) {
        written = ::write(fd, "cancel", 6) == 6;
        if (!written) why = std::strerror(errno);
        ::close(fd);
      }
      if (!written) {
        throw Error("更新器准备超时，取消标记写入失败（" + why +
                    "）；请保持当前程序运行，等待更新器退出；日志: " + plan.Log);
      }
      throw Error("更新器准备超时，已取消本次升级，当前程序不会退出；日志: " + plan.Log);
    }
    std::this_thread::sleep_for(tick);
  }
}

void launchWindowsSelfUpdater(const fs::path& source, const std::string& releaseFileName) {
  const auto exe = runningExecutablePath();
  if (!exe) throw Error("cannot locate the running executable");
  const windowsUpdatePlan plan = newWindowsUpdatePlan(source, *exe, releaseFileName, ::getpid());
  const fs::path script = createScriptFile(renderWindowsUpdater(plan));
  const std::vector<std::string> argv = windowsUpdaterCommand(script, fs::path(plan.Destination).parent_path());

  const std::string launcherLog = plan.Log + ".launcher.log";
  // Created before the start, so an unusable log is reported while nothing runs yet and the script
  // file can still be removed.
  int fd = ::open(launcherLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    ::unlink(script.c_str());
    throw Error("open " + launcherLog + ": " + std::strerror(err));
  }
  ::close(fd);

  ProcessOptions o;
  o.argv = argv;
  o.stdoutFile = launcherLog;
  o.stderrFile = launcherLog;
  o.newProcessGroup = true;
  // The updater waits for this application to end, so it must not be ended along with it.
  o.dieWithParent = false;
  std::shared_ptr<Process> process;
  try {
    process = std::make_shared<Process>(std::move(o));
  } catch (const std::exception& e) {
    ::unlink(script.c_str());
    throw wrap("启动更新器失败", e);
  }
  {
    std::lock_guard lock(runningUpdatersMu());
    // Registered before the wait, so the list still holds the process after this function returns
    // or throws. From here on the script file is left in place, since the updater runs from it.
    runningUpdaters().push_back(process);
  }
  waitForWindowsUpdater(
      [process]() -> std::optional<std::string> {
        if (process->running()) return std::nullopt;
        const ProcessResult r = process->wait();
        if (r.termSignal) return "signal: " + std::string(::strsignal(r.termSignal));
        return r.exitCode == 0 ? std::string("<nil>") : "exit status " + std::to_string(r.exitCode);
      },
      kReadyLimit, plan);
}

}  // namespace tarvio
