#pragma once
// The fields of the stored records that hold a file path the application writes and later reads,
// plays or exports. Only these ever count as a record referring to a file: names, texts and
// other strings of a record are never taken for paths.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvio {

struct Project;
struct LipSyncProject;
struct GenerationProject;

// The kind of file a path field names: a sound field names a sound file, a video field a video, a
// timeline clip any media, the recognised-subtitle fields their JSON and SRT files, a generated
// scene its page or script and its ASS subtitles.
enum class PathFieldKind { Video, Audio, Media, SubtitleJson, SubtitleSrt, SceneSource, SubtitleAss };
// Whether the file name (its extension, any letter case) is one of the kind.
bool fileNameOfKind(const std::string& path, PathFieldKind kind);
// What a field of that kind is said to hold, for messages ("音频", "视频", …).
const char* pathFieldKindText(PathFieldKind kind);

// `path` joined to `folder` when it is a relative name of a file (not a value with a scheme such as
// "http:" or "concat:"), as the readers of a record take it; otherwise unchanged.
std::string anchorRelativePath(const std::string& path, const std::filesystem::path& folder);

// Every non-empty path field of the record, nested lines and clips included, in record order
// (a path may appear more than once).
std::vector<std::string> projectPathFields(const Project& project);
// Calls `visit` with every path field of the record (empty ones too), nested lines and clips
// included, in record order; the visitor may change the field.
void forEachProjectPathField(Project& project, const std::function<void(std::string& path)>& visit);
// The same with the kind of file each field names.
void forEachProjectPathField(Project& project, const std::function<void(std::string& path, PathFieldKind kind)>& visit);
// Gives every relative path field the one meaning its readers (the AI server, the hand-over checks,
// the cloud uploads) give it: a name in the project's folder. Joined, not cleaned, so a ".." stays
// for the record rule to refuse.
void anchorRelativeProjectPaths(Project& project, const std::filesystem::path& folder);
// Every non-empty path field with its kind, in record order.
std::vector<std::pair<std::string, PathFieldKind>> projectPathFieldKinds(const Project& project);
std::vector<std::string> lipSyncProjectPathFields(const LipSyncProject& project);
// Every non-empty path field of a generation project with its kind, scenes included, in record
// order.
std::vector<std::pair<std::string, PathFieldKind>> generationProjectPathFieldKinds(const GenerationProject& project);
// The fields of `changed` whose path `stored` holds in none of its path fields: what a save of
// `changed` over `stored` adds or changes. Each (path, kind) once, in record order.
std::vector<std::pair<std::string, PathFieldKind>> addedPathFields(
    const std::vector<std::pair<std::string, PathFieldKind>>& stored,
    const std::vector<std::pair<std::string, PathFieldKind>>& changed);

// The path values of `changed` that `stored` holds in none of its path fields: what a save of
// `changed` over `stored` adds or changes. Each value once, in record order.
std::vector<std::string> addedPaths(const std::vector<std::string>& stored, const std::vector<std::string>& changed);

}  // namespace tarvio
