#pragma once
// A project folder the user opened from outside the store is the user's: the application and its
// services read and write names in it (project.json, translation.json, vocal.wav, segments/, …),
// and a link or a special file at such a name would send those reads and writes somewhere else.
#include <filesystem>

namespace tarvio {

// Throws tarvio::Error with a plain message naming the first entry of the folder (and of its
// sub-folders, three levels down, which is where the application and its services work) that is
// a symbolic link or neither a regular file nor a folder. Nothing is followed on the way.
void checkOpenedFolderEntries(const std::filesystem::path& folder);

}  // namespace tarvio
