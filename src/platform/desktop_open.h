#pragma once
#include <filesystem>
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

// Starts a program with an argument vector, detached from this process (its own session, standard
// streams on /dev/null, reaped by the system), and returns once it has been executed. Throws when
// the program cannot be found or executed.
void spawnDetached(const std::vector<std::string>& argv);

}  // namespace tarvio
