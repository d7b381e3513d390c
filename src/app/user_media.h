#pragma once
// Checks of media files the page names before the application stores or works on them: a regular
// file of bounded size (never a device, a FIFO or a folder) whose streams FFprobe can read within
// its time limit. Each throws tarvio::Error with a plain message for the user.
#include <string>

namespace tarvio {

// A video the user brings (an import, a face video): it must have a picture.
void checkUserVideo(const std::string& path);
// A voice or narration: it must have sound.
void checkUserAudio(const std::string& path);
// Either (a script is transcribed from a video or a sound file alike).
void checkUserMedia(const std::string& path);

}  // namespace tarvio
