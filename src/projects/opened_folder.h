#pragma once
// A project folder the user opened from outside the store is the user's: the application and its
// services read and write names in it (project.json, translation.json, vocal.wav, segments/, …),
// and a link or a special file at such a name would send those reads and writes somewhere else.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "models/record_paths.h"

namespace tarvio {

// What the user is told of a link in such a folder (a symbolic one, or a second name of a file).
inline constexpr const char* kLinkInOpenedFolderText = "工程文件夹中有链接，已停止处理: ";

// Throws tarvio::Error with a plain message naming the first entry of the folder (and of its
// sub-folders, three levels down, which is where the application and its services work) that is
// a symbolic link or neither a regular file nor a folder. Nothing is followed on the way.
void checkOpenedFolderEntries(const std::filesystem::path& folder);

// The files the side files of the folder name (translation.json's segment files, which a service
// handed the folder reads and writes; lipsync_state.json's driver video, voice and result, which
// the playback preview and the export read): handed to `check` (every "..._path" value of the one,
// the three fields of the other, with the kind of file each names) before the folder is, so a side
// file cannot lead a reader or a service to a file the record rule would not take. A side file that cannot be read as
// JSON stops the step too: the service's own parser might read it otherwise, and so does a line id
// in translation.json that is not a plain name (checkLineIdForService): the server names a line's
// files after it. Throws tarvio::Error with a plain message.
void checkOpenedSideFiles(
    const std::filesystem::path& folder,
    const std::function<void(const std::vector<std::pair<std::string, PathFieldKind>>& named)>& check);

}  // namespace tarvio
