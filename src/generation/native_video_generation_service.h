#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "generation/generation_llm.h"
#include "generation/generation_project_manager.h"
#include "generation/scene_renderer.h"
#include "media/ffmpeg_wrapper.h"
#include "models/generation_project.h"
#include "models/project.h"
#include "platform/path_grants.h"
#include "util/context.h"
#include "util/log_func.h"
#include "util/task_group.h"

// The service behind AI video generation: the project store, the renderers and their runtimes, the
// hooks the application installs (LLM factory, voice cloner and its progress, the progress
// emitter, the style-skill prompt builder) and the table of running tasks, which lets one task
// work on a project at a time. A run goes from a brief through script, storyboard, narration,
// scene sources and renders, subtitles and composition to final/video.mp4, stopping at a review
// point after each stage; every stored change is announced as one progress event.
namespace tarvio {

class ConfigManager;
class ProjectManager;
class GenerationRenderer;
class HyperframesRuntimeManager;
class ManimRuntimeManager;

// The payload of "generation:progress": the project's state and a copy of the whole project as
// stored.
struct GenerationProgress {
  std::string ProjectID;                     // projectId
  std::string Stage;                         // stage
  int64_t Progress = 0;                      // progress
  std::string Message;                       // message
  std::string Status;                        // status
  std::optional<GenerationProject> Project;  // project, left out when absent
};
nlohmann::ordered_json toJson(const GenerationProgress& v);

// (context, text, reference audio, voice model, language, service mode) -> path of the cloned
// audio. The context cancels the clone.
using DigitalHumanVoiceCloner =
    std::function<std::string(const Context& ctx, const std::string& text, const std::string& referenceAudio,
                              const std::string& model, const std::string& language, const std::string& serviceMode)>;
// The progress (0..100) and message of the clone under way; throws when it cannot be read.
struct DigitalHumanVoiceProgressReport {
  double progress = 0;
  std::string message;
};
using DigitalHumanVoiceProgress = std::function<DigitalHumanVoiceProgressReport()>;
using GenerationLLMFactory = std::function<std::shared_ptr<GenerationLLM>(const GenerationProject&)>;
using GenerationStylePromptBuilder = std::function<std::string(const std::vector<std::string>&)>;
using GenerationProgressEmitter = std::function<void(const GenerationProgress&)>;

// The work of one launched task; it receives the run's context.
using GenerationStep = std::function<void(const Context&)>;

// A scene of the stored project addressed by its position: the position must still exist and hold
// the same scene (the list may have changed since the caller read it). Throws
// "分镜已变更，请刷新后重试" otherwise, so the change is dropped and nothing else is touched.
GenerationScene& generationSceneAt(GenerationProject& project, size_t index, const std::string& sceneID);

// Scene-point progress of the runtime, source and render stages: 55 (nothing ready) to 80.
int64_t generationScenePointProgress(const GenerationProject& project);

// The default of validateGenerationRender's probes and the sizes every scene is made at.
inline constexpr int kGenerationWidth = 1920;
inline constexpr int kGenerationHeight = 1080;
inline constexpr int kGenerationFPS = 24;

// The fixed style of every generated subtitle.
SubtitleStyle generationSubtitleStyle();
// The timeline subtitles of a project: one item per scene in orderIndex order on the project's
// timeline, speaker "NARRATOR", snapshot fields filled.
std::vector<SubtitleItem> generationSubtitles(const GenerationProject& project);
// A scene's subtitle text: subtitleText trimmed, else the narration as stored.
std::string generationSceneSubtitleText(const GenerationScene& scene);

// The render check of a scene video: a video stream, exactly 1920x1080, 24 fps within 0.1 and a
// length within max(0.5 s, 20 %) of the scene's.
void validateGenerationRender(const FFmpegWrapper& ffmpeg, const std::string& video, int64_t durationMS);

class NativeVideoGenerationService {
 public:
  // root: the project store's folder (empty: generated_videos in the working directory).
  NativeVideoGenerationService(std::shared_ptr<ConfigManager> config, std::shared_ptr<ProjectManager> projectManager,
                               LogFunc log, const std::string& root = "");
  // Stops and joins every task of the service.
  ~NativeVideoGenerationService();
  NativeVideoGenerationService(const NativeVideoGenerationService&) = delete;
  NativeVideoGenerationService& operator=(const NativeVideoGenerationService&) = delete;

  // Cancels every running task and waits for it (the application is closing). Later launches
  // are refused.
  void Shutdown();

  // ---- renderers ----
  // The registry with a fresh HTML renderer over the current HTML tool and runtime; a registry
  // installed with SetSceneRendererRegistry is returned as it is.
  std::shared_ptr<SceneRendererRegistry> rendererRegistry();
  std::vector<RendererCapability> ListRenderers();
  // Replaces the renderers by a fixed registry (tests and benchmarks use counting renderers).
  void SetSceneRendererRegistry(std::shared_ptr<SceneRendererRegistry> registry);

  // ---- hooks ----
  void SetProgressCallback(GenerationProgressEmitter emitter);
  void SetLLMFactory(GenerationLLMFactory factory);
  void SetStyleSkillPromptBuilder(GenerationStylePromptBuilder builder);
  void SetDigitalHumanVoiceCloner(DigitalHumanVoiceCloner cloner, DigitalHumanVoiceProgress progress);

  // ---- reading (with the repair of runs cut off by a restart) ----
  void checkExecutionMode(const std::string& id);
  std::vector<GenerationProject> List();
  GenerationProject Get(const std::string& id);
  std::filesystem::path ProjectDirectory(const std::string& id);
  void recoverInterruptedProject(const GenerationProject& project);

  // ---- run control ----
  void Start(const std::string& id, bool thinking);
  void Continue(const std::string& id);
  // Registers the project's one task and starts step on it. underSlot, when given, runs once the
  // slot is taken and before the step starts; its error releases the slot and is returned.
  void launch(const std::string& id, GenerationStep step, const std::function<void()>& underSlot = {});
  void Cancel(const std::string& id);
  std::shared_ptr<GenerationLLM> generationLLM(const std::string& id);
  static void contextErr(const Context& ctx);
  // Whether a task of the project is registered.
  bool isActive(const std::string& id);

  // ---- stage machine ----
  void run(const Context& ctx, const std::string& id, bool thinking);
  void continueRun(const Context& ctx, const std::string& id);
  void waitForReview(const std::string& id, const std::string& message);
  void complete(const std::string& id);
  void normalizeGeneratedScenes(const GenerationProject& project, std::vector<GenerationScene>& scenes);
  GenerationProject setStage(const std::string& id, const std::string& stage, int64_t progress,
                             const std::string& message, const std::string& status);
  GenerationProject updateProjectAndEmit(const std::string& id, const GenerationProjectManager::Mutator& mutator);
  void emit(const GenerationProject& project);

  // ---- scene sources ----
  // Empty sceneIDs: every scene.
  void generateSources(const Context& ctx, const std::string& id, const std::shared_ptr<GenerationLLM>& llm,
                       bool thinking, const std::vector<std::string>& sceneIDs);
  GeneratedSceneSource generateValidatedSceneSource(const Context& ctx, GenerationLLM& llm,
                                                    const GenerationProject& project, const std::string& previousSource,
                                                    bool thinking, const GenerationScene& scene,
                                                    const std::vector<std::function<void(int)>>& onAttempt);
  static void validateGeneratedSceneSource(const std::string& rendererType, const std::string& sourceKind,
                                           const std::string& content, const GenerationScene& scene);
  // Marks the scene at index (when it is still sceneID) as failed; kind "source" or "render". A
  // failure of the store is ignored.
  void markSceneError(const std::string& id, size_t index, const std::string& sceneID, const std::string& failure,
                      const std::string& kind);

  // ---- render workers ----
  void renderScenesWithLLM(const Context& ctx, const std::string& id, const std::shared_ptr<GenerationLLM>& llm,
                           const std::vector<std::string>& sceneIDs);

  // ---- Manim self-repair ----
  SceneRenderResult repairAndRenderManimScene(const Context& ctx, const std::string& id, size_t index,
                                              const std::string& sceneID, SceneRenderer& renderer,
                                              const SceneRenderRequest& request, const Error& renderFailure,
                                              GenerationLLM& llm);
  static std::string manimRenderFeedback(const std::string& outputPath, const std::string& sceneID,
                                         const std::string& failure);
  void replaceManimSceneSource(const Context& ctx, const std::string& id, size_t index,
                               const GenerationProject& project, SceneRenderer& renderer, const GenerationScene& scene,
                               const SceneRenderRequest& request, const std::string& newSource,
                               const std::string& failedSource, int attempt);
  static bool shouldRegenerateManimSource(const GenerationScene& scene);
  void invalidateManimTeXSources(const std::string& id);

  // ---- narration ----
  void generateAudio(const Context& ctx, const std::string& id);
  // Returns the stop function (waits for the monitor to end).
  std::function<void()> startDubbingProgressMonitor(const Context& ctx, const std::string& id,
                                                    const std::vector<std::string>& sceneIDs);
  struct DubbingTask {
    Context ctx;
    std::function<void()> finish;
  };
  DubbingTask beginDubbingTask(const std::string& id);
  // result: the re-dub's failure (none for success); may be replaced by the review's failure.
  void finishDubbingReview(const std::string& id, std::exception_ptr& result);
  void RegenerateSceneDubbing(const std::string& id, const std::string& sceneID);
  void RegenerateAllSceneDubbing(const std::string& id);
  void recalculateSceneTimes(const std::string& id);

  // ---- subtitles and composition ----
  void generateSubtitles(const Context& ctx, const std::string& id);
  void compose(const Context& ctx, const std::string& id);

  // ---- outputs ----
  std::string FinalVideoPath(const std::string& id);
  std::string ReviewPreviewPath(const std::string& id);
  void ExportFinalVideo(const std::string& id, const std::string& target);
  struct JianyingExport {
    std::string folder;
    std::string title;
  };
  JianyingExport PrepareJianyingExport(const std::string& id);
  std::string SceneRenderPath(const std::string& id, const std::string& sceneID);
  std::string SceneAudioPath(const std::string& id, const std::string& sceneID);
  void SetEditorProjectID(const std::string& id, const std::string& editorProjectID);
  std::vector<SubtitleItem> EditorSubtitles(const std::string& id);
  // The finished video without its burnt-in subtitles, for the editing project (which draws the
  // subtitles itself and burns them in at export): <project>/editor/video.mp4, made from the scene
  // renders and narrations as the final video is, without the subtitle pass, and reused while it
  // is newer than the final video. Refusals as FinalVideoPath.
  std::string EditorVideoPath(const std::string& id);

  // ---- refinement ----
  void RefineScript(const std::string& id, const std::string& instruction, bool thinking);
  void RefineStoryboard(const std::string& id, const std::string& instruction, bool thinking);
  void RefineSceneVisualPrompt(const std::string& id, const std::string& sceneID, const std::string& instruction);
  std::string PreviewSceneVisualPrompt(const Context& ctx, const std::string& id, const std::string& sceneID,
                                       const std::string& editedPrompt, const std::string& instruction);
  std::string rewriteSceneVisualPrompt(const Context& ctx, GenerationLLM& llm, const GenerationProject& project,
                                       size_t position, const std::string& basePrompt, const std::string& instruction);

  // ---- regeneration ----
  void RegenerateScene(const std::string& id, const std::string& sceneID, const std::string& visualPrompt,
                       bool thinking);
  void RegenerateStage(const std::string& id, const std::string& stage);
  static void validateGenerationRegeneration(const GenerationProject& project, const std::string& stage);
  // What remaking the pictures of sceneIDs (all when empty) needs before anything is reset: a
  // usable renderer for each of them and the model that writes their sources, which it returns.
  // Throws the reason when one is missing, having changed nothing.
  std::shared_ptr<GenerationLLM> picturesRunNeeds(const GenerationProject& project,
                                                  const std::vector<std::string>& sceneIDs);
  static void resetGenerationStage(GenerationProject& project, const std::string& stage);

  // ---- creation, settings and voice ----
  GenerationProject Create(CreateGenerationProjectInput input);
  GenerationProject UpdateSettings(const std::string& id, CreateGenerationProjectInput input);
  GenerationProject UpdateProject(const std::string& id, const GenerationProjectManager::Mutator& mutator);
  void UpdateRendererMode(const std::string& id, const std::string& mode);
  void UpdateSceneRenderer(const std::string& id, const std::string& sceneID, const std::string& rendererType,
                           bool locked);
  void Delete(const std::string& id);
  void UpdateVoiceSettings(const std::string& id, const std::string& sceneID, const std::string& model,
                           const std::string& voicePath, const std::string& voiceName);
  static void validateGenerationVoiceSettings(const GenerationProject& project);

  // ---- scene text and audio edits ----
  void UpdateSceneTtsText(const std::string& id, const std::string& sceneID, const std::string& text);
  void UpdateScriptLine(const std::string& id, const std::string& lineID, const std::string& text);
  void UpdateSceneNarration(const std::string& id, const std::string& sceneID, const std::string& text);
  void UpdateSceneVisualPrompt(const std::string& id, const std::string& sceneID, const std::string& text);
  void UpdateSceneSubtitle(const std::string& id, const std::string& sceneID, const std::string& text);
  // audioPath: a file the application made itself (a recording it wrote).
  void ImportSceneAudio(const std::string& id, const std::string& sceneID, const std::string& audioPath,
                        const std::string& label);
  // A file the page named, as the gate opened it: FFmpeg reads it through the descriptor.
  void ImportSceneAudio(const std::string& id, const std::string& sceneID, const SourceFile& audio,
                        const std::string& label);

  // ---- owned parts ----
  GenerationProjectManager& store() { return *projects; }
  bool mockMode() const;
  // Every FFmpeg run of a step stops with the step's context.
  FFmpegWrapper ffmpegFor(const Context& ctx) const { return ffmpeg.withStop(ctx.stopToken()); }
  void log(const std::string& message) const;

  std::shared_ptr<GenerationProjectManager> projects;
  std::shared_ptr<ConfigManager> config;
  std::shared_ptr<ProjectManager> projectManager;  // kept; no generation operation reads it
  FFmpegWrapper ffmpeg;
  std::shared_ptr<GenerationRenderer> hyperframes;
  std::shared_ptr<HyperframesRuntimeManager> runtimeManager;
  std::shared_ptr<ManimRuntimeManager> manimRuntime;

  // The narration progress monitor's tick (2 s; tests shorten it).
  std::chrono::milliseconds dubbingMonitorInterval{2000};

 private:
  void importSceneAudioFrom(const std::string& id, const std::string& sceneID, const std::string& input,
                            const std::string& label);
  struct doneSignal;
  // The hooks, copied out under hooksMu_ so a setter never races a running task.
  GenerationProgressEmitter emitter();
  DigitalHumanVoiceCloner cloner();
  DigitalHumanVoiceProgress cloneProgressReader();
  // Registers a task of the project (refusing a second one) and returns its context; finish
  // removes the entry and raises the done signal.
  std::pair<Context, std::function<void()>> registerTask(const std::string& id, const char* busyText);
  void runTask(const std::string& id, const Context& ctx, const GenerationStep& step);
  void visualStep(const Context& ctx, const std::string& id, const std::shared_ptr<GenerationLLM>& llm);
  void storeDubbedScene(const Context& ctx, const std::string& id, size_t index, const std::string& sceneID,
                        const std::string& target, bool invalidateDownstream);
  std::shared_ptr<std::mutex> previewLock(const std::string& id);
  std::string resolveStylePrompt(const std::vector<std::string>& skills);
  void applyBriefRules(CreateGenerationProjectInput& input);

  LogFunc logFn_;
  std::mutex registryMu_;
  std::shared_ptr<SceneRendererRegistry> renderers_;
  bool fixedRegistry_ = false;

  std::mutex hooksMu_;
  GenerationProgressEmitter emitFn_;
  GenerationStylePromptBuilder styleSkillPromptBuilder_;
  DigitalHumanVoiceCloner cloneVoice_;
  DigitalHumanVoiceProgress cloneProgress_;
  GenerationLLMFactory llmFactory_;

  // Guards active and activeDone only; never held with the store's lock.
  std::mutex activeMu_;
  std::map<std::string, std::function<void()>> active_;
  std::map<std::string, std::shared_ptr<doneSignal>> activeDone_;

  std::mutex previewMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> previewLocks_;

  TaskGroup tasks_;
};

std::shared_ptr<NativeVideoGenerationService> NewNativeVideoGenerationService(
    std::shared_ptr<ConfigManager> config, std::shared_ptr<ProjectManager> projectManager, LogFunc log,
    const std::string& root = "");

}  // namespace tarvio
