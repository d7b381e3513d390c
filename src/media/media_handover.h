#pragma once
// The one check before a media file is handed to a reader the application does not confine (the
// local AI server, the digital-human service run FFmpeg on what they are given with every reader
// it has): the file must be a regular file that the confined probe reads as real media at this very
// moment. A playlist, manifest or list posing as a video or a sound would make such a reader open
// the files or addresses it names; the confined probe never reads them and refuses the list.
#include <string>
#include <vector>

namespace tarvio {

// What the step needs of the file.
enum class MediaNeed {
  Video,  // a picture that is a real video (not a still, a cover or text)
  Audio,  // a sound stream (a sound file, or a video with sound)
  Any,    // either (a script is transcribed from a video or a sound file alike)
};

// Throws tarvio::Error with a plain message naming the file: missing, not a regular file, empty or
// too large, or not real media with what `need` asks. Nothing the file names is ever opened.
void checkMediaHandOver(const std::string& path, MediaNeed need);

// The same for paths a request carries beside its main input (a line's recorded voice, a clone
// reference): a path naming no file is left to the service, as it always was; one naming a file
// must pass as sound. A relative path is taken from `folder`, as the service takes it from the
// project's folder. Each distinct path is checked once.
void checkExistingAudioHandOver(const std::vector<std::string>& paths, const std::string& folder);

}  // namespace tarvio
