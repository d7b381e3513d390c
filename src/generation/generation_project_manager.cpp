/*
 * Turns project records into JSON files on disk and back. Each public method that reads or changes
 * a record takes the one mutex and then calls loadLocked or saveLocked, which expect it held and
 * don't take it themselves. An id becomes a folder only through ProjectDir, which throws on a
 * malformed one before a file is touched. Loading and saving both run the same repair, so a caller
 * sees records in their current form even when the file still holds the older one.
 */
#include "generation/generation_project_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "generation/builtin_generation_style_skills.h"
#include "generation/generation_renderer_selection.h"
#include "models/service_mode.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordFile = "generation.json";
constexpr const char* kBackupFile = "generation.json.bak";

// The error number is an argument because closing a descriptor on the way here may overwrite
// errno.
[[noreturn]] void throwErrno(const std::string& op, const fs::path& p, int err) {
  throw Error(op + " " + p.string() + ": " + std::strerror(err));
}

std::string readWhole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("open", p, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal that interrupts the read before data arrived is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throwErrno("read", p, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Tests the syntax only: whether the text holds the fields or the id of a project is readRecord's
// concern.
bool isValidJSON(std::string_view text) {
  try {
    jsonio::parse(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

GenerationProject readRecord(const fs::path& file, const std::string& id) {
  GenerationProject p = decodeGenerationProject(readWhole(file));
  // A record copied in from another project's folder is refused here, which sends loadLocked on to
  // the backup.
  if (p.ID != id) throw Error("generation project id mismatch");
  return p;
}

bool isRendererMode(const std::string& m) {
  return m == kGenerationRendererModeWeb || m == kGenerationRendererModeManim || m == kGenerationRendererModeAuto;
}

}  // namespace

// Changes the project in place and leaves the legacy scene fields as they are; they only fill
// current fields that are empty.
void normalizeGenerationProject(GenerationProject& project) {
  project.ServiceMode = NormalizeProjectMode(project.ServiceMode);
  if (!isRendererMode(project.RendererMode)) project.RendererMode = kGenerationRendererModeWeb;
  if (project.Stage == kGenerationStageLegacyHTML) project.Stage = kGenerationStageSource;
  for (auto& scene : project.Scenes) {
    // The order of these two lines counts: a scene with only the legacy status set keeps that
    // status, and one with neither becomes dirty. Swapped, the legacy status would never be used.
    if (scene.SourceStatus.empty()) scene.SourceStatus = scene.HTMLStatus;
    if (scene.SourceStatus.empty()) scene.SourceStatus = kGenerationAssetDirty;
    if (scene.SourcePath.empty()) scene.SourcePath = scene.HTMLPath;
    // Settles the type first, so the call below meets one of the two known renderers.
    if (scene.RendererType != kGenerationRendererHyperFrames && scene.RendererType != kGenerationRendererManimCE) {
      scene.RendererType = kGenerationRendererHyperFrames;
    }
    normalizeGenerationSceneRenderer(project, scene);
  }
}

GenerationProject cloneGenerationProject(const GenerationProject& project) {
  GenerationProject copy;
  fromJson(toJson(project), copy);
  return copy;
}

GenerationProjectManager::GenerationProjectManager(const std::string& root) {
  // Trimming serves the blank test only; a root that holds other text is used exactly as given.
  fs::path r = gostr::trimSpace(root).empty() ? fs::path("generated_videos") : fs::path(root);
  // Made absolute once, so a later change of the working directory doesn't move the store.
  root_ = fs::absolute(r).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element; drop it.
  if (root_.has_relative_path() && root_.filename().empty()) root_ = root_.parent_path();
}

bool generationIDValid(std::string_view id) {
  return isCanonicalUUID(id) && fs::path(std::string(id)).filename().string() == id;
}

std::shared_ptr<GenerationProjectManager> NewGenerationProjectManager(const std::string& root) {
  return std::make_shared<GenerationProjectManager>(root);
}

fs::path GenerationProjectManager::ProjectDir(const std::string& id) const {
  // A text such as "a/b" has the file name "b", differs from it and is refused.
  if (!isCanonicalUUID(id) || fs::path(id).filename().string() != id) throw Error("invalid generation project id");
  const fs::path dir = root_ / id;
  // The comparison works on the path text alone, so the folder need not exist yet; saveLocked
  // relies on that for a new project. A result of "." would mean the root itself, one starting
  // with ".." a place outside it.
  const fs::path rel = dir.lexically_relative(root_);
  const std::string relText = rel.string();
  if (rel.empty() || relText == "." || relText.rfind("..", 0) == 0 || relText.find('\\') != std::string::npos) {
    throw Error("generation project path escaped root");
  }
  return dir;
}

// Needs mu_ held. ProjectDir stands outside the try blocks, so a bad id keeps its own message
// instead of being reported as a failed load. Repairs made here reach the disk only with the next
// save.
GenerationProject GenerationProjectManager::loadLocked(const std::string& id) {
  const fs::path dir = ProjectDir(id);
  try {
    GenerationProject p = readRecord(dir / kRecordFile, id);
    normalizeGenerationProject(p);
    return p;
  } catch (const std::exception&) {
    // A missing or damaged record falls back to the backup of the previous save.
  }
  try {
    GenerationProject p = readRecord(dir / kBackupFile, id);
    normalizeGenerationProject(p);
    return p;
  } catch (const std::exception& e) {
    // Only the second failure is passed on, the one met with generation.json.bak; the first was
    // dropped above.
    throw wrap("cannot load generation project", e);
  }
}

void GenerationProjectManager::SetPathCheck(PathCheck check) {
  std::lock_guard lock(mu_);
  pathCheck_ = std::move(check);
}

// Needs mu_ held. It repairs the caller's object itself, so the copy that Create or Update returns
// afterwards shows the repaired values. The path check comes before the folder is made, so a
// refused new project leaves nothing on disk.
void GenerationProjectManager::saveLocked(GenerationProject& project, const GenerationProject* replaced) {
  normalizeGenerationProject(project);
  if (pathCheck_) {
    // Without a replaced record the comparison runs against an empty list, so the paths of a new
    // project count as added.
    const auto added = addedPathFields(
        replaced ? generationProjectPathFieldKinds(*replaced) : std::vector<std::pair<std::string, PathFieldKind>>{},
        generationProjectPathFieldKinds(project));
    if (!added.empty()) pathCheck_(added);
  }
  const fs::path dir = ProjectDir(project.ID);
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error("mkdir " + dir.string() + ": " + ec.message());
  const std::string bytes = encodeGenerationProjectFile(project);

  // Keep the current record as the backup only while it is valid: a damaged file must never
  // overwrite the last good backup. Both go through the shared atomic writer, so the new record is
  // complete and on the disk before it replaces the current one, and a killed write leaves only a
  // temporary the start-up sweep removes.
  std::string current;
  bool currentValid = false;
  try {
    current = readWhole(dir / kRecordFile);
    currentValid = isValidJSON(current);
  } catch (const std::exception&) {
    // No current record (the first save) or an unreadable one: the old backup stays.
  }
  // The backup goes first. With record A and new record B, a stop between the two writes leaves A
  // in both files, and a load still gives A.
  if (currentValid) writeFileAtomic(dir / kBackupFile, current, 0644);
  writeFileAtomic(dir / kRecordFile, bytes, 0644);
}

GenerationProject GenerationProjectManager::Create(const CreateGenerationProjectInput& input) {
  RequireLocalProjectMode(input.ServiceMode);
  std::lock_guard lock(mu_);
  GenerationProject p;
  p.Title = gostr::trimSpace(input.Title);
  p.Topic = gostr::trimSpace(input.Topic);
  // Runs before the title check, so a bad style skill is reported ahead of an empty title or
  // topic.
  const std::vector<std::string> skills = normalizeGenerationStyleSkillIDs(input.StyleSkillIDs);
  if (p.Title.empty() || p.Topic.empty()) throw Error("title and topic are required");

  // Zero and negative lengths become 60; 90 stays 90.
  p.TargetDurationSec = input.TargetDurationSec > 0 ? input.TargetDurationSec : 60;
  p.Language = input.Language.empty() ? "zh" : input.Language;
  // An unknown mode has to become auto here, because the repair in saveLocked would turn it into
  // web.
  p.RendererMode = isRendererMode(input.RendererMode) ? input.RendererMode : kGenerationRendererModeAuto;
  p.LLMProvider = gostr::trimSpace(input.LLMProvider);
  p.LLMModelName = gostr::trimSpace(input.LLMModelName);
  p.LLMLabel = gostr::trimSpace(input.LLMLabel);
  p.Style = gostr::trimSpace(input.Style);
  p.StyleSkillPrompt = gostr::trimSpace(input.StyleSkillPrompt);
  p.DubbingModel = gostr::trimSpace(input.DubbingModel);
  p.ReferenceVoicePath = gostr::trimSpace(input.ReferenceVoicePath);
  p.ReferenceVoiceName = gostr::trimSpace(input.ReferenceVoiceName);
  p.ServiceMode = NormalizeProjectMode(input.ServiceMode);
  p.ID = newUUID();
  if (!skills.empty()) p.StyleSkillIDs = skills;
  p.Status = kGenerationStatusDraft;
  p.Stage = kGenerationStageIdle;
  p.Progress = 0;
  p.CreatedAt = timeutil::rfc3339();
  p.UpdatedAt = p.CreatedAt;
  saveLocked(p, nullptr);
  return cloneGenerationProject(p);
}

GenerationProject GenerationProjectManager::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  return loadLocked(id);
}

std::vector<GenerationProject> GenerationProjectManager::List() {
  std::lock_guard lock(mu_);
  std::vector<GenerationProject> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) {
    // The root comes into being with the first save, so its absence means an empty store, not a
    // failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw Error("open " + root_.string() + ": " + ec.message());
  }
  for (const auto& entry : it) {
    std::error_code typeEc;
    if (!entry.is_directory(typeEc)) continue;
    try {
      // The folder name serves as the id, so a name that is no UUID fails in ProjectDir and is
      // skipped.
      out.push_back(loadLocked(entry.path().filename().string()));
    } catch (const std::exception&) {
      // Not a project folder, or a project that cannot be read: not listed.
    }
  }
  // Stamps are compared as text, which follows time order as long as they share one offset and
  // precision. Projects with equal stamps come in no fixed order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

GenerationProject GenerationProjectManager::Update(const std::string& id, const Mutator& mutator) {
  std::lock_guard lock(mu_);
  GenerationProject p = loadLocked(id);
  // The mutator edits p in place, so the path check needs this untouched copy to see what was
  // added.
  const GenerationProject stored = p;
  const std::string serviceMode = p.ServiceMode;
  mutator(p);
  p.ServiceMode = serviceMode;
  p.UpdatedAt = timeutil::rfc3339();
  saveLocked(p, &stored);
  return cloneGenerationProject(p);
}

void GenerationProjectManager::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  const fs::path dir = ProjectDir(id);
  struct stat st {};
  // Asks for the record file first, so a folder without one is left alone.
  if (::stat((dir / kRecordFile).c_str(), &st) != 0) throw Error("generation project not found");
  std::error_code ec;
  removeTree(dir, ec);
  if (ec) throw Error("remove " + dir.string() + ": " + ec.message());
}

}  // namespace tarvio
