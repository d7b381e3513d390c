#pragma once
// The Windows self-updater: a running executable cannot be overwritten there, so a PowerShell
// script (built into the program, with one slot for the plan) waits for the application to end,
// swaps the executables, verifies and starts the new one, and rolls back on failure. The
// application starts it and waits until the script reports ready. Used only when the program
// runs on Windows.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

// The plan handed to the script (JSON keys in this order).
struct windowsUpdatePlan {
  std::string Source;             // the new executable
  std::string Destination;        // <running executable's folder>/TarvioAI.exe
  std::string CurrentExecutable;  // the running executable
  std::string NewFile;            // destination + ".new-<stamp>"
  std::string Backup;             // destination + ".bak-<stamp>"
  std::string Log;                // <source folder>/update-<stamp>.log
  std::string State;              // log + ".state"
  std::string Cancel;             // log + ".cancel"
  std::string SHA256;             // of the source, lower case
  std::int64_t ParentPID = 0;
  bool Restart = true;
};
nlohmann::ordered_json toJson(const windowsUpdatePlan& p);

// The executable an update installs: "TarvioAI.exe" beside the running one, whatever the release
// file is called; its name must end in ".exe".
std::filesystem::path updateTargetExecutable(const std::filesystem::path& runningExe,
                                             const std::string& releaseFileName);
// The plan for installing source (a regular file of at least one byte) over the running
// executable; stamp: Unix time in nanoseconds (0: now).
windowsUpdatePlan newWindowsUpdatePlan(const std::filesystem::path& source, const std::filesystem::path& runningExe,
                                       const std::string& releaseFileName, std::int64_t processID,
                                       std::int64_t stamp = 0);

// The script as built into the program, with its one slot.
std::string_view windowsUpdaterScript();
inline constexpr std::string_view kUpdatePlanSlot = "__UPDATE_PLAN_BASE64__";
// The bytes of the script file: the plan (compact JSON, base64) in the slot, CR LF line ends, a
// UTF-8 byte-order mark in front.
std::string renderWindowsUpdater(const windowsUpdatePlan& plan, std::string_view script = windowsUpdaterScript());

// Whether a file can be created in the folder.
bool canWriteDir(const std::filesystem::path& folder);
// The program and arguments that run the script: directly when destFolder is writable, else
// through an elevated PowerShell (the consent prompt) that the outer one waits for.
std::vector<std::string> windowsUpdaterCommand(const std::filesystem::path& script,
                                               const std::filesystem::path& destFolder);

// The updater's end as the waiter sees it: nullopt while it runs, else its exit result as text
// ("<nil>" for a clean exit, else e.g. "exit status 1").
using updaterExitProbe = std::function<std::optional<std::string>()>;
// Returns once the state file says "ready" or "completed"; throws when it says "failed:<reason>",
// when the updater ended before being ready, or after `limit` (then the cancel file is written).
void waitForWindowsUpdater(const updaterExitProbe& exited, std::chrono::milliseconds limit,
                           const windowsUpdatePlan& plan,
                           std::chrono::milliseconds tick = std::chrono::milliseconds(100));

// Makes the plan, writes and starts the script, and waits up to 45 s for it to be ready.
void launchWindowsSelfUpdater(const std::filesystem::path& source, const std::string& releaseFileName);

}  // namespace tarvio
