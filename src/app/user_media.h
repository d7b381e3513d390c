#pragma once
// Checks of media files the page names before the application stores or works on them: a regular
// file of bounded size (never a device, a FIFO or a folder) whose streams FFprobe can read within
// its time limit. Each throws tarvio::Error with a plain message for the user.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvio {

class App;

// A file the page names to be copied (or turned into audio, a proxy, a transcript, a render) into
// the application's folders is taken only from where the user pointed: what an open dialog of this
// run returned or a folder dialog's folder holds, what the application keeps itself (its stores and
// the built-in voices), or what a stored project already refers to. Anything else is refused with
// a plain message, before the file is opened.
void checkSourceGranted(App& app, const std::string& path);

// The folders of the built-in voices (a "tone" folder beside the working directory, the program and
// their "ai-server" and "server" folders), in the order a tone path is looked up.
std::vector<std::filesystem::path> toneFolderBases(const App& app);

// A video the user brings (an import, a face video): it must have a picture.
void checkUserVideo(const std::string& path);
// A voice or narration: it must have sound.
void checkUserAudio(const std::string& path);
// Either (a script is transcribed from a video or a sound file alike).
void checkUserMedia(const std::string& path);

}  // namespace tarvio
