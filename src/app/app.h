#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/ai_service.h"
#include "ai/hardware_probe.h"
#include "ai/local_service_stop.h"
#include "app/app_seams.h"
#include "models/lipsync_project.h"
#include "platform/bindings.h"
#include "platform/path_grants.h"
#include "util/context.h"
#include "util/log_func.h"
#include "util/task_group.h"
#include "util/time_util.h"

namespace tarvio {

class WindowShell;
class MediaServer;
class AgentLLMProxy;
class Process;
class StartupGate;
class appLifecycle;
struct AppConfig;
class AIServerManager;
class LocalAIService;
struct LocalGPUStatus;
class GenerationLLM;
struct GenerationProject;
struct CreateGenerationProjectInput;
struct DigitalHumanScriptModel;
class DigitalHumanService;
struct TranscribeResult;
struct DHSubtitleResult;
class AuthService;
class ConnectionMonitor;
class IRemoteAIService;
class PageSourceCheck;
struct APIEncryptionConfig;
struct HeartbeatResponse;
struct CreditLogEntry;
class OTAService;
class aiServerLifecycle;
class NativeVideoGenerationService;
struct GenerationAppHooks;
class SeriesAutomation;

// What construction fills before it is copied into App, in construction order.
struct appDependencies {
  std::shared_ptr<ConfigManager> configManager;
  std::shared_ptr<ProjectManager> projectManager;
  std::shared_ptr<ProjectFileStore> projectFiles;
  std::shared_ptr<LipSyncProjectManager> lipSyncProjects;
  std::shared_ptr<VoiceLibrary> voiceLibrary;
  std::shared_ptr<ExportQueue> exportQueue;
  std::shared_ptr<AgentSkillManager> agentSkillManager;
  std::shared_ptr<IAIService> localAIService;
  std::shared_ptr<LineLogger> logger;
  std::shared_ptr<DailyFileWriter> logWriter;
  std::shared_ptr<CloudTaskTracker> cloudTaskTracker;

  // Copies the record into app and builds its AI service router.
  void applyTo(App& app, AppServiceFactory& factory) const;
};

// Builds every service in its fixed order. Nothing here emits events: no window exists yet.
appDependencies newAppDependencies(AppServiceFactory& factory);
// The mock service when useMock is set (serviceMode "mock" does not count here), else the local
// AI client for the configuration's effective address.
std::shared_ptr<IAIService> newLocalAIService(AppServiceFactory& factory, const std::filesystem::path& logDir,
                                              const AppConfig& config);

// The one application object bound to the interface. Its fields are the ownership map of the
// whole system; bound methods are registered into bindings() by each app_*.cpp.
//
// Methods marked "seam" are provided by later parts of the system; their present bodies live in
// app_seams.cpp and say what they stand for. They are virtual so tests can put in fakes; a class
// that overrides them must call stopTasks() in its own destructor.
class App : public EventSink {
 public:
  App();
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Bindings& bindings() { return bindings_; }
  // The window shell that carries events to the interface; set before run().
  void attachShell(WindowShell* shell) { shell_ = shell; }
  WindowShell* shell() const { return shell_; }
  // What the user picked through the application's dialogs in this run, and the application's own
  // output folder: the only places a file named by the page may be written.
  PathGrants pathGrants;

  // Window shell hooks.
  void startup();
  bool beforeClose();  // true prevents the close
  // The system asks the application to end (SIGTERM): see appLifecycle::onTerminate.
  void onTerminate(bool pageConnected);
  void shutdown();

  void emit(const std::string& name, const nlohmann::json& payload) override;

  // The application's one log call: the "app" log file, standard output and, once the window
  // context exists, the window shell's log and a debug:log event. The message is plain text.
  void log(const std::string& message);
  LogFunc logFunc();
  // Logs a polled state only when it changes or after five minutes unchanged.
  void logPollState(const std::string& key, const std::string& state, const std::string& message);
  // The AI client's log callback: each entry becomes one debug:log event.
  LogCallback aiLogCallback();

  // Requests the automatic update pass; only the first request of the process runs it. The pass
  // raises the start-up gate when it ends, unless it quit the application for an update.
  void StartAutomaticOTAUpdate();

  // Asks every background task (and the session's connection monitor) to stop and waits for them.
  void stopTasks() {
    endBackendSession();
    stopVideoGeneration();
    stopResourceDownloads();
    tasks.stopAndJoin();
  }

  // ---- Local servers ----
  // Starts the local AI server (or adopts a running or starting one) and waits until it is ready.
  bool LaunchAIServer();
  // Starts the digital-human service and returns at once; readiness is polled in the background.
  bool LaunchDigitalHumanServer();
  // Stops the digital-human service: "数字人服务已停止".
  std::string StopDigitalHumanServer();
  bool pollAIServerReady();
  bool pollDigitalHumanReady();
  // The digital-human service's readiness (3 s).
  bool CheckLipSyncReady();
  // The local AI client, or nullptr when the mock service is configured.
  std::shared_ptr<LocalAIService> localAIClient();

  // ---- Hardware gate ----
  LocalHardwareEligibility checkLocalHardwareEligibility();
  // Throws "本地运行环境安装已阻止：<reasons>" (after resource:hardwareBlocked) when the machine
  // cannot run the local components.
  void requireLocalInstallHardware();

  // ---- AI service choice ----
  // Only local processing: the router's service for the mode after its readiness check.
  std::shared_ptr<IAIService> getAIServiceForMode(const std::string& mode);
  std::shared_ptr<LocalAIService> getReadyLocalAIService();
  // The local AI client's readiness; "AI service is not local" for any other service.
  bool CheckAIServiceReady();
  LocalGPUStatus GetLocalGPUStatus();

  // ---- Generation LLM ----
  // The script-writing models configured on the ready local AI server.
  std::vector<DigitalHumanScriptModel> GetDigitalHumanScriptModels();
  // The LLM of a generation project: the ready local AI server's relay with the provider chosen
  // for the project (or the default provider). Built per run; a later configuration change takes
  // effect at the next call.
  std::shared_ptr<GenerationLLM> projectGenerationLLM(const GenerationProject& project);
  // Checks the provider and model chosen in the project form against the configured ones and fills
  // the input's llmLabel.
  void resolveGenerationLLMSelection(CreateGenerationProjectInput& input);

  // ---- Video generation (app_generation.cpp) ----
  // The generation service, built with its hooks on first use and kept for the process.
  std::shared_ptr<NativeVideoGenerationService> nativeVideoGenerationService();
  // What the generation needs of areas that fill it in when they land (app_generation.h).
  GenerationAppHooks& generationHooks();
  // Cancels and joins the generation tasks (closing).
  void stopVideoGeneration();
  std::mutex videoGenerationMu;  // guards the two pointers below
  std::shared_ptr<NativeVideoGenerationService> videoGenerationService;
  std::shared_ptr<GenerationAppHooks> videoGenerationHooks;

  // ---- Series automation (app_series.cpp) ----
  // The series runners, their slot, import and batch export: built on first use, kept for the process.
  std::shared_ptr<SeriesAutomation> seriesAutomation();
  std::mutex seriesAutomationMu;  // guards the pointer only
  std::shared_ptr<SeriesAutomation> seriesAutomationPtr;

  // ---- Lip sync and digital human (app_lipsync.cpp, app_lipsync_project.cpp) ----
  // The standalone render of a lip-sync project: checks, marks the project rendering and starts
  // the polling task; one render at a time across all projects. Progress: lipsync:progress.
  bool StartLipSync(const std::string& audioPath, const std::string& videoPath, bool fineTune, int64_t faceID,
                    const std::string& serviceMode, const std::string& projectID);
  // The last render state of the project, or {projectId, status "idle"}.
  ActiveLipSyncState GetLipSyncProjectProgress(const std::string& projectID);
  // Stores a final state in the project, then keeps and announces it (state is updated to what
  // was announced).
  void emitLipSyncProgress(const std::string& projectID, ActiveLipSyncState& state);
  // The local AI server's readiness for the digital-human screens: false for the mock service.
  bool CheckAIServerReady();
  std::string ExtractFaceVideoAudio(const std::string& videoPath, const std::string& projectID);
  std::string GenerateFaceVideoProxy(const std::string& videoPath, const std::string& projectID);
  // The window's dialogs: the chosen path, empty when cancelled. A chosen folder is granted for
  // `use` only (PathGrants).
  std::string SelectFile(const std::string& title, const std::string& pattern);
  std::string SelectDirectory(const std::string& title, FolderUse use = FolderUse::WriteInto);
  std::string SelectSaveLocation(const std::string& defaultName);
  // One text voiced through the AI service in the scratch folder (calls are serialised: they
  // share its translation.json).
  std::string GenerateTts(const std::string& text, const std::string& language, const std::string& model,
                          bool enableFineDubbing);
  TranscribeResult ExtractContentScript(const std::string& videoPath, const std::string& serviceMode,
                                        const std::string& srcLang, const std::string& asrProvider,
                                        const std::string& projectID);
  std::string GenerateDigitalHumanScript(const std::string& extraRequirements, const std::string& style,
                                         const std::string& referenceText, const std::string& provider);
  // The voice cloner (also the generation pipeline's): ctx cancels the clone request. Progress:
  // dhclone:progress, nothing after the final event. `reference`: refAudioPath as the gate opened
  // it (the page named it); the service is then handed that very file.
  std::string cloneDigitalHumanVoice(const Context& ctx, const std::string& text, const std::string& refAudioPath,
                                     const std::string& model, const std::string& language,
                                     const std::string& serviceMode, const std::string& projectID,
                                     std::optional<SourceFile> reference = std::nullopt);
  std::string CloneDigitalHumanVoice(const std::string& text, const std::string& refAudioPath, const std::string& model,
                                     const std::string& language, const std::string& serviceMode,
                                     const std::string& projectID);
  DHSubtitleResult GenerateDigitalHumanSubtitles(const std::string& scriptText, const std::string& audioPath,
                                                 const std::string& srcLang, const std::string& asrProvider,
                                                 const std::string& serviceMode, const std::string& projectID);
  // Exports write a temporary file beside the output and rename it over the output on success, so
  // a failure leaves the earlier file where it was.
  void ExportLipSyncWithTimedSubtitle(const std::string& resultVideo, const std::string& payload,
                                      const std::string& outputPath);
  void ExportLipSyncWithSubtitle(const std::string& resultVideo, const std::string& scriptText,
                                 const std::string& outputPath);
  void SaveLipSyncResult(const std::string& sourcePath, const std::string& targetPath);
  // Shows a folder in the file manager (a file: the folder that holds it).
  void OpenFolder(const std::string& path);
  void OpenLogDirectoryWithPath(const std::string& path);
  // The digital-human client for the configured addresses, the scratch folder of calls without a
  // project, and a new working folder of a project (or of the scratch folder).
  DigitalHumanService dhService();
  std::filesystem::path dhProjectDir();
  std::filesystem::path lipSyncTaskDirectory(const std::string& projectID, const std::string& kind);

  // Guards lipSyncStates, the last render state of every project rendered since start.
  std::mutex lipSyncStateMu;
  std::map<std::string, ActiveLipSyncState> lipSyncStates;
  // Serialises GenerateTts (one scratch translation.json).
  std::mutex ttsMu;
  // Render polling and clone progress intervals (the product's values; tests shorten them).
  std::chrono::milliseconds lipSyncPollInterval{2000};
  std::chrono::milliseconds cloneProgressInterval{1000};
  // Opens a folder in the desktop's file manager (tests record instead).
  std::function<void(const std::filesystem::path& folder)> openInFileManager;
  // The voice library as the lip-sync commands reach it (ListCustomVoices, SaveCustomVoice,
  // DeleteCustomVoice): App fills these from its voice library where it builds one; while unset
  // the commands refuse with "voice library not available". Voices travel as their JSON records
  // ({id, name, path, sourceTag, createdAt}).
  struct CustomVoiceAccess {
    std::function<nlohmann::ordered_json()> list;  // newest first
    // The voice's sound is the file the gate opened (read through its descriptor).
    std::function<nlohmann::ordered_json(const std::string& name, const SourceFile& source,
                                         const std::string& sourceTag)>
        save;
    std::function<void(const std::string& id)> remove;
  };
  CustomVoiceAccess customVoices;

  // ---- Ownership map ----
  std::unique_ptr<appLifecycle> lifecycle;
  // The window context: the shell, stored by the start-up hook. Events and the shell's log are
  // used only from then on.
  std::atomic<WindowShell*> ctx{nullptr};
  std::shared_ptr<ProjectManager> projectManager;
  std::shared_ptr<ProjectFileStore> projectFiles;
  std::shared_ptr<LipSyncProjectManager> lipSyncProjects;
  std::shared_ptr<VoiceLibrary> voiceLibrary;
  std::shared_ptr<ExportQueue> exportQueue;
  std::shared_ptr<ConfigManager> configManager;
  std::shared_ptr<AgentSkillManager> agentSkillManager;
  std::shared_ptr<IAIService> localAIService;  // never replaced
  std::shared_ptr<AIServiceRouter> aiServiceRouter;
  std::shared_ptr<LineLogger> logger;
  std::shared_ptr<DailyFileWriter> logWriter;
  std::mutex startupOTAMu;
  bool startupOTAStarted = false;
  std::shared_ptr<StartupGate> startupOTADone;
  std::once_flag startupOTADoneOnce;
  // Serialises AI-server launches and the close-time stop (taken before digitalHumanProcessMu).
  std::mutex aiServerStartMu;
  std::shared_ptr<Process> digitalHumanProcess;
  // Guards digitalHumanProcess; serialises digital-human launches and stops.
  std::mutex digitalHumanProcessMu;
  // The local AI server's manager: made by the first launch, then kept for the whole process.
  std::shared_ptr<AIServerManager> aiServerMgr;
  std::mutex aiServerMgrMu;  // guards the pointer only
  std::shared_ptr<AIServerManager> getAIServerManager();
  // The application's own folder (the executable's when empty): where the local servers, the
  // install lock and the tone files are installed. Tests point it elsewhere.
  std::filesystem::path appDir;
  // Waits of the local server launches and stops (the product's values; tests shorten them).
  struct LocalServerTimings {
    int aiReadyAttempts = 90;
    std::chrono::milliseconds aiReadyPause{2000};
    int dhReadyAttempts = 60;
    std::chrono::milliseconds dhReadyPause{2000};
    std::chrono::milliseconds processExitWait{5000};
    std::chrono::milliseconds closeDeadline{120000};
    LocalServiceStopTiming stop;
  } localServerTimings;
  // The machine as the hardware gate sees it, and the eligibility check the gate and
  // CheckHardwareCapable call (replaceable).
  std::shared_ptr<HardwareProbe> hardwareProbe = systemHardwareProbe();
  std::function<LocalHardwareEligibility()> detectLocalHardwareEligibility;
  struct pollLogState {
    std::string state;
    std::chrono::steady_clock::time_point lastTime;
  };
  std::mutex pollLogMu;
  std::map<std::string, pollLogState> pollLogStates;
  std::function<std::chrono::steady_clock::time_point()> pollClock = [] { return std::chrono::steady_clock::now(); };
  std::shared_ptr<CloudTaskTracker> cloudTaskTracker;
  std::mutex playbackPreviewMu;
  std::shared_ptr<PlaybackPreviewService> playbackPreview;
  // The loopback media server: present once the gated start-up task created it (also when it
  // failed to start); its port is set only after a successful start.
  std::mutex mediaServerMu;
  std::shared_ptr<MediaServer> mediaServer;
  std::atomic<int> videoServerPort{0};
  // The loopback agent LLM proxy (app_agent_proxy.cpp): its port is 0 until it listens, written
  // once by the gated start-up task and read by GetAgentProxyPort from any task.
  std::atomic<int> agentProxyPort{0};
  std::mutex agentProxyMu;
  std::shared_ptr<AgentLLMProxy> agentProxy;
  // The per-run token the page sends to the proxy ("" until it listens).
  std::string GetAgentProxyToken();
  int GetAgentProxyPort() const { return agentProxyPort.load(); }

  // ---- Backend account and cloud session (app_auth.cpp, app_connection.cpp) ----
  // The process's one account client, built on first use for the configured backend address (none
  // configured: every operation fails at once, without a request).
  std::shared_ptr<AuthService> getAuthService();
  // The backend's base address ("" when none is configured) and the sealing settings of the
  // version record (or of backendEncryptionOverride).
  std::string backendBaseURL() const;
  APIEncryptionConfig backendEncryption() const;
  // Enters the cloud session: one heartbeat, a new cloud client in the project store, the tokens
  // kept, a new connection monitor, the cloud-task recovery. One switch at a time.
  void SwitchToRemoteServiceWithRefresh(const std::string& accessToken, const std::string& refreshToken);
  // Leaves it: the monitor stopped and dropped, a new local AI client, the tokens cleared.
  void SwitchToLocalService();
  void switchToCachedRemote();
  void UpdateConnectionToken(const std::string& accessToken);
  void UpdateConnectionTokens(const std::string& accessToken, const std::string& refreshToken);
  HeartbeatResponse CheckConnectionNow();
  std::string GetConnectionStatus();
  // Whether any reply at all comes from the backend's base address (5 s); throws when none does.
  bool PingBackendServer();
  // A cloud charge: logged and announced as credit:updated.
  void logCreditUsage(const std::string& projectID, const CreditLogEntry& entry);
  // The monitor's reports, for the monitor of the given generation. A report of a monitor that has
  // been stopped or replaced changes nothing and reaches nobody.
  void handleMonitorStatus(std::uint64_t generation, const std::string& status, const std::string& reason,
                           const std::string& message);
  void handleMonitorForceLogout(std::uint64_t generation, const std::string& reason, const std::string& message);
  void handleMonitorTokens(std::uint64_t generation, const std::string& accessToken, const std::string& refreshToken);
  // Stops the session's monitor for good (shutdown).
  void endBackendSession();

  std::once_flag authServiceOnce;
  std::shared_ptr<AuthService> authService;
  // Tests put a stand-in's key here before the first backend call.
  std::shared_ptr<const APIEncryptionConfig> backendEncryptionOverride;
  // Time between the monitor's checks (the product's 60 s; tests shorten it).
  std::chrono::milliseconds connectionCheckInterval{60000};
  // The cloud recovery's poll interval and time limit (the product's 3 s and 30 min; tests shorten
  // them), and the cloud client's own poll interval and wait limit when set (tests only).
  std::chrono::milliseconds cloudRecoveryPollInterval{3000};
  std::chrono::milliseconds cloudRecoveryPollLimit{30 * 60 * 1000};
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cloudPollTimings;
  // Serialises whole switches (remote or local). Monitor callbacks never take it, so a switch may
  // wait for a replaced monitor while holding it.
  std::mutex sessionSwitchMu;
  // Guards the session fields below; held only briefly, never while a monitor is joined.
  std::mutex sessionMu;
  std::shared_ptr<ConnectionMonitor> connectionMonitor;
  std::uint64_t connectionMonitorGeneration = 0;
  std::string lastRemoteToken;
  std::string lastRefreshToken;

  // ---- Media engine ----
  // The playback preview service, built once (under playbackPreviewMu).
  std::shared_ptr<PlaybackPreviewService> initPlaybackPreviewService();
  // The address of a local media file; fails while the media server has not started, and with a
  // plain refusal for a file the page may not name (checkSourceGranted). `sources` answers for a
  // batch of paths; one is made for the call when it is null.
  std::string GetMediaURL(const std::string& path, PageSourceCheck* sources = nullptr);
  // Starts the media preparation of an imported project on a task of its own, unless one of the
  // project already runs (mediaPreparationRegistry); false when none was started.
  bool startProjectMediaPreparation(const std::string& projectId, const std::string& videoPath);
  // One media preparation with its events, on the caller's task; stop ends it quietly (the
  // application is closing). Does nothing (and logs it) while another preparation of the project runs.
  void prepareProjectMedia(const std::string& projectId, const std::string& videoPath, std::stop_token stop = {});
  // Preparations cut off by a close: prepares again, one after another, every listed project and
  // series episode still waiting for its media that no running preparation owns. Runs once the
  // start-up gate is raised.
  void resumeInterruptedMediaPreparations(std::stop_token stop);
  // The same for one project that is being opened: starts its preparation on a task of its own
  // when it still waits for its media and none runs. Nothing happens before the start-up gate is
  // raised (the start-up pass then takes the project).
  void resumeMediaPreparationIfPending(const std::string& projectId, const std::string& status);
  // The common failure report of a processing task: status failed and project:status.
  void handleProcessingError(const std::string& projectId, const std::string& errorText);

  // ---- Analysis ----
  // Whole-project dubbing with its own final event, as the dubbing pipeline provides it: (project
  // id, model, speaker models, service mode, fine dubbing, lip-sync) -> error text, empty on
  // success. AnalyzeVideo starts it after an analysis whose dubbing-model text names a model; while
  // it is empty that start is only logged.
  using DubbingWithModeFunc = std::function<std::string(
      const std::string& projectId, const std::string& model, const std::map<std::string, std::string>& speakerModels,
      const std::string& mode, bool enableFineDubbing, bool enableLipSync)>;
  DubbingWithModeFunc generateDubbingWithMode;
  // The pause between "analyzed" and that dubbing start, and the analysis progress monitors'
  // interval (the product's values; tests shorten them).
  std::chrono::milliseconds autoDubbingDelay{1000};
  std::chrono::milliseconds analysisMonitorInterval{1000};
  // Progress polling of translation (1 s) and of dubbing (2 s); tests shorten them.
  std::chrono::milliseconds translateMonitorInterval{1000};
  std::chrono::milliseconds cloneMonitorInterval{2000};

  // Delay between the start-up hook and its own request for the update pass.
  std::chrono::milliseconds automaticOTADelay{5000};
  // ---- Updates (app_ota.cpp) ----
  // The update service and its AI-server hook, built once by initOTAService (under otaInitMu).
  std::mutex otaInitMu;
  std::shared_ptr<OTAService> otaService;
  std::shared_ptr<aiServerLifecycle> aiServerHook;
  // The product's values; tests shorten them (zero: the downloader's 60 s stall limit and 5 s
  // retry base).
  struct OTATimings {
    std::chrono::milliseconds stallTimeout{0};
    std::chrono::milliseconds retryDelay{0};
    std::chrono::milliseconds stopSettle{1500};
    std::chrono::milliseconds checkTimeout{30000};
  } otaTimings;
  // Background tasks started by the start-up hook; stopped and joined at shutdown.
  TaskGroup tasks;

  // ---- Resources (app_resource.cpp) ----
  // The resource manager with the staged install of required packages and its two prerequisites,
  // built once by initResourceManager (under resourceInitMu).
  struct resourceSide;
  std::shared_ptr<resourceSide> resources();
  // Cancels the package downloads and joins their workers (their records stay for the next start).
  void stopResourceDownloads();
  std::mutex resourceInitMu;
  std::shared_ptr<resourceSide> resourceState;
  // Package download timings (zero: the downloader's 60 s stall limit and 5 s retry base).
  struct ResourceTimings {
    std::chrono::milliseconds stallTimeout{0};
    std::chrono::milliseconds retryDelay{0};
  } resourceTimings;

  // ---- Seams ----
  // Update service (resources and updates).
  virtual bool MigrateLegacyWindowsAppExecutable();  // true: the self-updater renames the program
  virtual void initOTAService();
  virtual bool runAutomaticOTAPass(std::stop_token stop);  // true: quit for an update, gate stays shut
  virtual void initResourceManager();
  virtual std::size_t CheckResourceStatus();  // number of local resources listed; throws on failure
  virtual void recoverPendingResourceDownloads();
  virtual bool hasAIServerHook();
  virtual void stopAIServerThroughHook();
  // Series automation.
  virtual void recoverInterruptedSeries();
  // Media engine and agent proxy (started once the gate is raised).
  virtual void startVideoServer();
  virtual void startAgentProxyServer();
  virtual bool hasMediaServer();
  virtual void closeMediaServer();
  // Export: the worker loop, until stop is requested.
  virtual void startExportWorker(std::stop_token stop);
  // AI service layer: the local AI client's log callback and close, the local server's stop.
  virtual void installAILogCallback(LogCallback callback);
  virtual void closeLocalAIService();
  // Stops the local AI server: "ai-server 已停止" or the server's own stop message.
  virtual std::string StopAIServerProcess();
  // Lip sync: ask the digital-human service at baseURL to stop.
  virtual void stopDigitalHumanService(const std::string& baseURL);
  // Update service: the AI-server hook's recorded process (none without a hook), its tracking of a
  // started process, and clearing it (only when it still records `process`; null: whatever it records).
  virtual std::shared_ptr<Process> aiServerHookProcess();
  virtual void trackAIServerInHook(std::shared_ptr<Process> process, const std::string& command,
                                   const std::string& folder);
  virtual void forgetAIServerHookProcess(const std::shared_ptr<Process>& process);
  // Series automation: pause a running series run before the close stops the local services.
  virtual void pauseSeriesRunForClose();
  // Backend account: the speech-recognition providers of the remote service.
  virtual nlohmann::json remoteASRProviders();
  // Cloud AI service: the cloud client a sign-in installs (already given its log callback,
  // dependencies and task tracker), and the recovery of interrupted cloud tasks for it.
  virtual std::shared_ptr<IRemoteAIService> newRemoteAIService(const std::string& accessToken);
  virtual void recoverCloudTasks(std::shared_ptr<IRemoteAIService> client);

 private:
  // The session's renewed tokens go to the page on purpose (it keeps them for the next start):
  // the one event emit's scrub must leave as it is, since a token may look like any form.
  void emitSessionTokens(const std::string& accessToken, const std::string& refreshToken);

  Bindings bindings_;
  WindowShell* shell_ = nullptr;
};

// Builds the App: start-up gate, services, playback preview service, lifecycle.
std::unique_ptr<App> NewApp();
// The same steps on an App made by the caller (tests build a derived App with fakes).
void buildApp(App& app, AppServiceFactory& factory);

// The production factory.
AppServiceFactory& defaultAppServiceFactory();

}  // namespace tarvio
