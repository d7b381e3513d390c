#pragma once
// The services that App builds at construction but that other parts of the system provide. Each
// factory method below has a default (app_seams.cpp) that the owning part replaces when it
// arrives; until then a default gives nullptr and App runs without that service. Tests derive
// from AppServiceFactory to watch the order of construction or to put in fakes.
//
// Factories never throw: a store whose file is missing or broken starts empty, as App expects.
#include <filesystem>
#include <memory>
#include <string>

namespace tarvio {

class App;
class ConfigManager;
class DailyFileWriter;
class IAIService;
class LineLogger;
// Provided by later parts of the system.
class ProjectManager;          // project and series store
class ProjectFileStore;        // project files and external project folders
class LipSyncProjectManager;   // standalone digital-human projects
class VoiceLibrary;            // the user's voice library
class ExportQueue;             // export tasks and their single worker
class AgentSkillManager;       // agent skills
class CloudTaskTracker;        // in-flight cloud tasks
class AIServiceRouter;         // service mode -> AI service
class PlaybackPreviewService;  // continuous playback previews

class AppServiceFactory {
 public:
  virtual ~AppServiceFactory() = default;

  // Built here.
  virtual std::shared_ptr<ConfigManager> newConfigManager();
  virtual std::filesystem::path logDir();
  virtual std::shared_ptr<DailyFileWriter> newDailyFileWriter(const std::filesystem::path& dir,
                                                              const std::string& prefix, int maxAgeDays);
  virtual std::shared_ptr<LineLogger> newAppLogger(std::shared_ptr<DailyFileWriter> writer);

  // The AI service layer: the local AI client over `url` with its own "ai_service" log in logDir,
  // and the mock service with its canned data in baseDir.
  virtual std::shared_ptr<IAIService> newLocalAIClient(const std::string& url, const std::filesystem::path& logDir);
  virtual std::shared_ptr<IAIService> newMockAIService(const std::filesystem::path& baseDir);

  // The project store over the AI service, and the project file store rooted at `root`.
  virtual std::shared_ptr<ProjectManager> newProjectManager(std::shared_ptr<IAIService> aiService);
  virtual std::shared_ptr<ProjectFileStore> newProjectFileService(const std::filesystem::path& root);
  // Built empty, then loaded from their files.
  virtual std::shared_ptr<LipSyncProjectManager> newLipSyncProjectManager();
  virtual std::shared_ptr<VoiceLibrary> newVoiceLibrary();
  virtual std::shared_ptr<ExportQueue> newExportQueue(int workers);
  // An empty root means "agent_skills" in the working directory.
  virtual std::shared_ptr<AgentSkillManager> newAgentSkillManager(const std::filesystem::path& root);
  virtual std::shared_ptr<CloudTaskTracker> newCloudTaskTracker(const std::filesystem::path& file);

  // Need the App itself (its log, its project store, its readiness check).
  virtual std::shared_ptr<AIServiceRouter> newAIServiceRouter(App& app);
  virtual std::shared_ptr<PlaybackPreviewService> newPlaybackPreviewService(App& app);
};

}  // namespace tarvio
