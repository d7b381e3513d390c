#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvio {

// Opens a folder in the desktop's file manager. The program is started and not waited for.
// Throws tarvio::Error when it cannot be started.
void openFolderInFileManager(const std::filesystem::path& folder);

// Shows a file selected in its folder where the file manager offers that (the FreeDesktop
// FileManager1 interface), else opens the folder that holds it.
void showFileInFileManager(const std::filesystem::path& file);

// Opens a file with the desktop's default application for its type (not waited for). Throws
// tarvio::Error when the opener cannot be started.
void openWithDefaultApplication(const std::filesystem::path& file);

// Starts a program with an argument vector, detached from this process (its own session, no death
// signal tied to us, standard streams on /dev/null, reaped by the system), and returns once it has
// been executed; it outlives this process. Throws when the program cannot be found or executed. It
// inherits our environment without what desktopChildUnsetEnv names. With an output file, standard
// output and error are appended to it (created owner-only when missing).
void spawnDetached(const std::vector<std::string>& argv, const std::filesystem::path& outputFile = {});

// Opens a web address (http or https only) in the desktop's browser with xdg-open, on the calling
// thread. `settled` is called exactly once: with "" once xdg-open has succeeded or is still
// running after `grace` (it may wait for the browser it started), otherwise with why the address
// could not be opened. Returns when xdg-open has ended; a stop request ends xdg-open itself (never
// the browser).
void openWebAddress(const std::string& url, std::chrono::milliseconds grace, std::stop_token stop,
                    const std::function<void(const std::string& failure)>& settled);

// How long openWebAddress waits for xdg-open to report a failure.
inline constexpr std::chrono::milliseconds kWebAddressOpenGrace{3000};

}  // namespace tarvio
