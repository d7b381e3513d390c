#pragma once
// The one check before a media file is handed to a reader the application does not confine (the
// local AI server, the digital-human service run FFmpeg on what they are given with every reader
// it has): the file must be a regular file that the confined probe reads as real media at this very
// moment. A playlist, manifest or list posing as a video or a sound would make such a reader open
// the files or addresses it names; the confined probe never reads them and refuses the list.
#include <string>
#include <vector>

#include "platform/path_grants.h"

namespace tarvio {

// What the step needs of the file.
enum class MediaNeed {
  Video,  // a picture that is a real video (not a still, a cover or text)
  Audio,  // a sound stream (a sound file, or a video with sound)
  Any,    // either (a script is transcribed from a video or a sound file alike)
};

// Throws tarvio::Error with a plain message naming the file: not real media with what `need` asks.
// The confined probe reads the opened file through its descriptor, so what it accepted is the
// file held, whatever the name leads to meanwhile. Nothing the file names is ever opened.
void probeMediaFile(const SourceFile& file, MediaNeed need);

// A file checked for a service that is given its path: the file the probe accepted, held open, and
// the path the service reads. The service opens the path again by name, so the caller confirms
// just before handing it on and again once the service has read it that the path still leads to
// the very file the probe read; a file put in its place between the two is refused.
class MediaHandOver {
 public:
  MediaHandOver(SourceFile file, std::string servicePath);
  const SourceFile& file() const { return file_; }
  const std::string& path() const { return path_; }
  // Throws "文件在检查后被替换: <path>" when the path leads elsewhere now.
  void confirm() const;

 private:
  SourceFile file_;
  std::string path_;
};

// Opens `path` (a path the application handed on itself, or one the gate granted and checked
// already), checks it as probeMediaFile does and holds it for the hand-over. Throws the plain
// messages of SourceFile too: missing, not a regular file, empty or too large.
MediaHandOver checkMediaHandOver(const std::string& path, MediaNeed need);

// The same for a file the gate handed out: the held file is probed, and the service is given the
// path that leads to it now (links resolved), so what it opens by name is confirmed to be the very
// file the gate checked. Throws "文件不存在: …" when the file has no name any more.
MediaHandOver handOverFile(SourceFile file, MediaNeed need);

// The same for paths a request carries beside its main input (a line's recorded voice, a clone
// reference): a path naming no file is left to the service, as it always was; one naming a file
// must pass as sound. A relative path is taken from `folder`, as the service takes it from the
// project's folder. Each distinct path is checked once.
std::vector<MediaHandOver> checkExistingAudioHandOver(const std::vector<std::string>& paths, const std::string& folder);

// Confirms each of a request's hand-overs (MediaHandOver::confirm).
void confirmHandOvers(const std::vector<MediaHandOver>& handOvers);

}  // namespace tarvio
