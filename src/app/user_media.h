#pragma once
// Checks of media files the page names before the application stores or works on them: a regular
// file of bounded size (never a device, a FIFO or a folder) whose streams FFprobe can read within
// its time limit. Each throws tarvio::Error with a plain message for the user.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/record_paths.h"
#include "platform/path_grants.h"

namespace tarvio {

class App;

// A file the page names to be copied (or turned into audio, a proxy, a transcript, a render) into
// the application's folders, saved out or served is taken only from where the user pointed: what
// an open dialog of this run returned or what a folder chosen to read from holds, what the
// application keeps itself (its stores, its outputs and the built-in voices), or what a path field
// the application wrote into a stored project holds (projectPathFields, lipSyncProjectPathFields;
// never a name or a text). Anything else is refused with a plain message, before the file is
// opened.
void checkSourceGranted(App& app, const std::string& path);
// The same rule, handing out the file it checked: opened once where the grant allows it (never
// through a link or a ".." beneath a granted folder; a file the open dialog returned only while it
// is still that file), so the caller reads, copies or hands on the descriptor and never names the
// path again. Also throws SourceFile's plain messages (missing, not a regular file, empty, over
// maxBytes).
SourceFile openGrantedSource(App& app, const std::string& path, uint64_t maxBytes);

// The same answer for many paths (GetMediaURLs), the application's folders and the stored
// records' paths looked up once.
class PageSourceCheck {
 public:
  explicit PageSourceCheck(App& app);
  ~PageSourceCheck();
  PageSourceCheck(const PageSourceCheck&) = delete;
  PageSourceCheck& operator=(const PageSourceCheck&) = delete;

  // Throws the plain refusal of checkSourceGranted (a granted file that cannot be read now passes:
  // its reader reports it).
  void check(const std::string& path);
  // openGrantedSource.
  SourceFile open(const std::string& path, uint64_t maxBytes);

 private:
  bool insideOpenedProjectFolder(const std::filesystem::path& lexical) const;
  struct StoredPaths;
  App& app_;
  std::vector<std::filesystem::path> owned_;
  std::unique_ptr<StoredPaths> stored_;
};

// A place the page asks to show in the file manager (OpenFolder, OpenFileInExplorer): what it may
// read (checkSourceGranted), or what a dialog of this run returned to save or write into. Throws a
// plain refusal for anything else.
void checkShownPath(App& app, const std::string& path);

// The one rule for what a record's path fields may name, by where the record comes from. Every way
// a record reaches a store passes it: the page's saves (SaveProject, SaveLipSyncProject) check the
// paths they add or change, an opened project file (at its opening and at each later load) every
// path it holds; SaveFile and CopyFile never write a file the stores read back. A file written with
// the page's bytes counts for neither.
enum class RecordOrigin {
  // The page's copy: a path must have come from a dialog of this run or lie in the application's
  // own folders (a stored record pointing there already grants nothing here).
  Page,
  // A project.json the user opened: a path must lie inside the file's own folder or the
  // application's own folders; the user picked the file, not what it names.
  OpenedFile,
};
// Throws the plain refusal for a path the record may not name. The folders are looked up now, so
// the check may run under a store's lock. `folder`: the opened file's folder (OpenedFile only).
std::function<void(const std::string& path)> recordPathCheck(App& app, RecordOrigin origin,
                                                             const std::filesystem::path& folder = {});
// recordPathCheck(app, RecordOrigin::Page).
std::function<void(const std::string& path)> addedRecordPathCheck(App& app);
// The rule every store applies to the path fields a record it writes adds or changes (each with
// the kind of file its field holds), whoever built the record: each must be one a dialog of this run
// returned, or lie in the application's folders or in `openedFolder` (the folder the user opened
// the record from; empty for a record of the application's own folders); of its field's kind, and
// with no link on the way (nor, in `openedFolder`, a second name of the file). Throws the plain
// refusal.
std::function<void(const std::vector<std::pair<std::string, PathFieldKind>>& added)> storedPathCheck(
    App& app, const std::filesystem::path& openedFolder = {});
// Puts the record rules into the project store. At the opening and at each load of an opened
// record, each path field it may not name (outside its folder and the application's, not a file of
// its field's kind by name, or a link or no regular file on the way) is cleared (treated as
// missing) and logged. At every write of any record, whoever built it (the page, an opened file, a
// service's answer, a migration), each path it adds must be one a dialog of this run returned, or
// lie in the application's folders or, for an opened project, its folder; of its field's kind, and
// with no link on the way: else the write is refused. A file copied into the store's folders keeps
// the page's mark of its source.
void installOpenedRecordGate(App& app);
// What the user is told of the paths an opened project named outside its folder.
std::string openedRecordNotice(const std::vector<std::string>& refused);

// The folders of the built-in voices (a "tone" folder beside the working directory, the program and
// their "ai-server" and "server" folders), in the order a tone path is looked up.
std::vector<std::filesystem::path> toneFolderBases(const App& app);

// The file of a voice of the catalogue ("tone" folders, named relative to their parent) or of the
// user's voice library (named by its full path). Throws "无效的音色路径: …" for any other path.
std::string resolveTonePath(const App& app, const std::string& path);

// A reference tone or emotion the page names for a re-dub: a line of the project ("segment:<id>")
// or a voice's id passes as it stands; a path (the catalogue names its voices by path) must be a
// voice of the catalogue or the library and real sound, as the AI server reads what it names.
void checkToneReference(const App& app, const std::string& reference);

// A video the user brings (an import, a face video): it must have a picture.
void checkUserVideo(const std::string& path);
void checkUserVideo(const SourceFile& file);
// The path a record keeps of a file the gate opened: where it is now, links resolved, checked to
// lead to that very file. Throws "文件不存在: …" when it has no such name any more.
std::string keptPath(const SourceFile& file);
// A voice or narration: it must have sound.
void checkUserAudio(const std::string& path);
// Either (a script is transcribed from a video or a sound file alike).
void checkUserMedia(const std::string& path);

}  // namespace tarvio
