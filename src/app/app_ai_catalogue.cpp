// Bound methods through which the interface reads languages, models, voices and provider lists,
// manages provider settings, follows AI progress and reads the hardware summaries. Almost all
// forward to the local AI client; what is added here is the choice of back end, the fallbacks,
// the masking of provider keys and the shape of the results.
#include <map>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "ai/ai_service_router.h"
#include "ai/local_ai_service.h"
#include "ai/mock_ai_service.h"
#include "ai/translation_models.h"
#include "analysis/voice_library.h"
#include "app/app.h"
#include "app/user_media.h"
#include "config/language_names.h"
#include "models/free_json.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "platform/embedded_files.h"
#include "platform/file_checks.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using json = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace {

// Passes each code and name pair to the shared display-name registry. supportedLanguagesOf and
// GetSupportedLanguageCapabilities call it before returning, so the names follow the list the
// service last gave them.
void registerNames(const std::vector<Language>& languages) {
  std::vector<LanguageDisplayName> names;
  for (const auto& l : languages) names.push_back({l.Code, l.Name});
  RegisterLanguageDisplayNames(names);
}

// Only the local client can narrow the list by model type. For another back end modelType has no
// effect and its whole language list is returned.
std::vector<Language> supportedLanguagesOf(const std::shared_ptr<IAIService>& service, const std::string& modelType) {
  std::vector<Language> out;
  if (auto client = std::dynamic_pointer_cast<LocalAIService>(service)) {
    out = client->GetSupportedLanguages(modelType);
  } else {
    out = service->GetLanguages();
  }
  registerNames(out);
  return out;
}

// Builds log text only: two models give "[id1:name1 id2:name2]", an empty list gives "[]".
std::string joinModels(const std::vector<Model>& models) {
  std::string out = "[";
  for (size_t i = 0; i < models.size(); ++i) out += (i ? " " : "") + models[i].ID + ":" + models[i].Name;
  return out + "]";
}

// The fallback voice list for GetToneList. It is all or nothing: a missing resource, text that
// does not parse, a root that is not an array or one malformed entry each give an empty list,
// never an exception from the JSON access.
std::vector<ToneCategory> builtInToneCatalogue() {
  std::vector<ToneCategory> out;
  auto text = embedded::find("resources/voices/tone_catalogue.json");
  if (!text) return out;
  json j = jsonio::parseSortedOrDiscarded(*text);
  if (j.is_discarded() || !j.is_array()) return out;
  try {
    for (const auto& c : j) {
      ToneCategory cat;
      cat.Category = c.at("category").get<std::string>();
      for (const auto& v : c.at("voices")) {
        // A voice may lack an id, which then becomes an empty string. Name and path are required,
        // so at() throws without them and the whole catalogue is dropped.
        cat.Voices.push_back({v.value("id", ""), v.at("name").get<std::string>(), v.at("path").get<std::string>()});
      }
      out.push_back(std::move(cat));
    }
  } catch (const std::exception&) {
    // Not `out`, which may already hold the categories read before the bad entry.
    return {};
  }
  return out;
}

}  // namespace

// ---- AI service choice ----

std::shared_ptr<IAIService> App::getAIServiceForMode(const std::string& mode) {
  // Runs before the router is looked at, so an error about the mode itself takes precedence over
  // the one saying that the service is unavailable.
  RequireLocalProjectMode(mode);
  if (!aiServiceRouter) throw Error("视频智能翻译服务不可用，请先在功能中心启动翻译服务");
  return aiServiceRouter->Resolve(mode);
}

// Takes the client from the router, where localAIClient() is asked directly elsewhere. The result
// is never null: a failed lookup or a service of another type throws. No CheckReady call is made
// here, so a returned client says nothing about whether the server answers.
std::shared_ptr<LocalAIService> App::getReadyLocalAIService() {
  auto client = std::dynamic_pointer_cast<LocalAIService>(getAIServiceForMode("local"));
  if (!client) throw Error("local AI service not available");
  return client;
}

// Has three outcomes for the caller: true, false when the server answered but is not ready, and an
// exception when it could not be asked. Having no local client throws before the try block, so
// that case is not logged as offline.
bool App::CheckAIServiceReady() {
  std::shared_ptr<LocalAIService> client = localAIClient();
  if (!client) throw Error("AI service is not local");
  try {
    bool ready = client->CheckReady();
    // The short second argument is the state and the third the full text. Below, the state is a
    // plain "offline" whatever the error says, so differing error texts still count as one state.
    logPollState("ai-ready", std::string("ready:") + (ready ? "true" : "false"),
                 std::string("[AIServer] Ready check: ready=") + (ready ? "true" : "false"));
    return ready;
  } catch (const std::exception& e) {
    logPollState("ai-ready", "offline", std::string("[AIServer] Ready check: offline (") + e.what() + ")");
    // Rethrown so that the page can tell an unreachable server from one that is still loading.
    throw;
  }
}

// ---- bindings ----

std::vector<fs::path> toneFolderBases(const App& app) {
  // The order matters, because resolveTonePath takes the first folder that holds a relative voice:
  // the working directory wins over the application folder. With an error code, current_path gives
  // an empty path on failure instead of throwing, which is why callers skip empty entries.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const fs::path exeDir = app.appDir.empty() ? applicationFolder() : app.appDir;
  return {cwd, exeDir, cwd / "ai-server", cwd / "server", exeDir / "server"};
}

namespace {

// True when `p` names something strictly inside `folder`, both as written and once every link on
// the way is followed, so neither a ".." nor a link can lead out of it.
bool insideFolder(const fs::path& folder, const fs::path& p) {
  // The check on the path as written comes first and needs no disk access. The second one catches
  // links: if tone/a links to /other, then tone/a/x.wav passes here but resolves to /other/x.wav
  // and is refused.
  if (!pathInside(p, folder)) return false;
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, so a missing voice file can
  // still count as inside. Any error while resolving counts as outside.
  const fs::path realFolder = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path realPath = fs::weakly_canonical(p, ec);
  return !ec && pathInside(realPath, realFolder);
}

// A voice of the user's library is one of the library's own audio copies, kept directly in its
// folder; the list file and the writer's temporaries beside it are no voices.
bool isLibraryVoiceFile(const App& app, const fs::path& p) {
  if (!app.voiceLibrary) return false;
  const fs::path folder = app.voiceLibrary->folder();
  const std::string name = p.filename().string();
  // The empty test must come before front(). rfind from position 0 is a prefix test:
  // "voice_library.json" is refused, "my_voice_library.wav" is not.
  if (name.empty() || name.front() == '.' || name.rfind("voice_library", 0) == 0) return false;
  // Comparing the parent admits direct children only, so folder/sub/a.wav is refused although it
  // lies inside. insideFolder then rules out a file that is a link leading elsewhere.
  return p.lexically_normal().parent_path() == folder.lexically_normal() && insideFolder(folder, p);
}

// Compares whole path components, so "tone/../x.wav" is caught while a file named "a..b.wav"
// passes.
bool hasParentStep(const fs::path& p) {
  for (const fs::path& part : p) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

// A voice is a file of a "tone" folder (the catalogue names it relative to the folder's parent) or
// of the user's voice library (named by its full path).
std::string resolveTonePath(const App& app, const std::string& path) {
  // No voice chosen is not an error: empty in, empty out. CheckToneFiles reports such a path as
  // false.
  if (path.empty()) return "";
  const fs::path given(path);
  // Must look at the path as given, since lexically_normal further down folds ".." steps away and
  // would hide them.
  if (hasParentStep(given)) throw Error("无效的音色路径: " + path);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const std::vector<fs::path> bases = toneFolderBases(app);
  // An absolute path is only checked for its place, not for existence, so the returned file may be
  // missing. The library is tried first, then the tone folder under each base.
  if (given.is_absolute()) {
    const fs::path p = given.lexically_normal();
    if (isLibraryVoiceFile(app, p)) return p.string();
    for (const fs::path& dir : bases) {
      if (!dir.empty() && insideFolder(dir / "tone", p)) return p.string();
    }
    throw Error("无效的音色路径: " + path);
  }
  // Tests the form of a relative path before any base is searched: it must lead into "tone".
  // "tone/a/b.wav" passes, "a/b.wav" throws even if such a file exists under a base.
  if (!insideFolder(cwd / "tone", cwd / given)) throw Error("无效的音色路径: " + path);
  for (const fs::path& dir : bases) {
    if (dir.empty()) continue;
    const fs::path candidate = (dir / given).lexically_normal();
    // The link check is repeated for each base, because the test above covered only the tone
    // folder of the working directory.
    if (fs::exists(candidate, ec) && insideFolder(dir / "tone", candidate)) return candidate.string();
  }
  // Found nowhere: the path under the working directory is returned rather than an error, so
  // callers that need the file must test for it themselves.
  return (cwd / given).lexically_normal().string();
}

// The handlers run after this function has returned, so they hold the two helper lambdas by value
// and the App by reference; the App must outlive its bindings. Services are looked up on every
// call, so one replaced later is picked up without registering again.
void registerAICatalogueBindings(App& app) {
  Bindings& b = app.bindings();

  // The App's own service must be the local AI client.
  auto local = [&app]() {
    auto client = app.localAIClient();
    if (!client) throw Error("local AI service not available");
    return client;
  };
  // Accepts whatever back end the App holds, for the calls that need only the common IAIService
  // interface.
  auto service = [&app]() {
    if (!app.localAIService) throw Error("local AI service not available");
    return app.localAIService;
  };

  // ---- forwarding to the local AI client ----
  bindMethod(b, "GetTranslationModels", {"srcLang", "tgtLang"},
             [local](const std::string& srcLang, const std::string& tgtLang) {
               return local()->GetTranslationModels(srcLang, tgtLang);
             });
  bindMethod(b, "GetCloneLanguages", [local] { return local()->GetCloneLanguages(); });
  bindMethod(b, "GetCloneModelsByLang", [local] { return local()->GetCloneModelsByLang(); });
  bindMethod(b, "GetASRModels", [local] { return local()->GetASRModels(); });
  bindMethod(b, "GetCloneModelStatus", {"modelName", "tgtLang"},
             [local](const std::string& modelName, const std::string& tgtLang) {
               return local()->GetCloneModelStatus(modelName, tgtLang);
             });
  bindMethod(b, "GetDiarizationLangs", {"srcLang"},
             [local](const std::string& srcLang) { return local()->GetDiarizationLangs(srcLang); });
  bindMethod(b, "GetLanguageDesc", {"code"},
             [local](const std::string& code) { return local()->GetLanguageDesc(code); });
  bindMethod(b, "GetConfigDemo", [local] { return local()->GetConfigDemo(); });
  bindMethod(b, "GetConfigProviders", {"kind"},
             [local](const std::string& kind) { return local()->GetProviders(kind); });
  bindMethod(b, "GetConfigProvidersByLanguage", {"language"}, [local](const std::string& language) {
    return local()->GetSpeakerRecognitionProvidersByLanguage(language);
  });
  // The settings show a failure in words only; its own text goes to the log.
  bindMethod(b, "GetAIServerRuntimeVersion", [&app, local] {
    try {
      return local()->GetServerRuntimeVersion();
    } catch (const std::exception& e) {
      app.log(std::string("[AIServer] Running version not read: ") + e.what());
      throw;
    }
  });
  // Settings are passed on as the page sent them; null when it sent none.
  bindMethod(b, "ValidateProviderConfig", {"category", "provider", "settings"},
             [&app, local](const std::string& category, const std::string& provider,
                           const std::optional<std::map<std::string, json>>& settings) {
               // The client is fetched before logging, so a call without one leaves no line. The
               // log names category and provider but leaves out the settings, which can carry
               // keys.
               auto client = local();
               app.log("[Config] Validating provider: " + category + "/" + provider);
               return client->ValidateProviderConfig(category, provider, settings ? json(*settings) : json());
             });

  // ---- their own rules ----
  bindMethod(b, "GetModels", {"language"},
             [service](const std::string& language) { return service()->GetModels(language); });
  // Unlike GetModels, this goes through the router by mode. Choosing the service happens inside
  // the try block, so a refused mode is logged as a failure too before it is passed on.
  bindMethod(b, "GetModelsForMode", {"language", "mode"}, [&app](const std::string& lang, const std::string& mode) {
    app.log("[Models] request mode=" + mode + " lang=" + lang);
    std::vector<Model> models;
    try {
      models = app.getAIServiceForMode(mode)->GetModels(lang);
    } catch (const std::exception& e) {
      app.log("[Models] failed mode=" + mode + " lang=" + lang + " error=" + e.what());
      throw;
    }
    app.log("[Models] response mode=" + mode + " lang=" + lang + " count=" + std::to_string(models.size()) +
            " models=" + joinModels(models));
    return models;
  });
  bindMethod(b, "GetLanguages", [service] { return service()->GetLanguages(); });
  // A failed progress query comes back as a normal result with status "error", progress 0 and the
  // error text as message, so a polling page handles one shape. Only a service that was never set
  // up throws.
  bindMethod(b, "GetAIProgress", {"stepType"}, [&app](const std::string& stepType) {
    if (!app.localAIService) throw Error("本地 AI 服务尚未初始化");
    OJ out;
    try {
      ProgressResponse p = app.localAIService->GetProgress(stepType);
      out["progress"] = p.Progress;
      out["status"] = p.Status;
      out["message"] = p.Message;
    } catch (const std::exception& e) {
      out["progress"] = 0;
      out["status"] = "error";
      out["message"] = e.what();
    }
    return out;
  });
  bindMethod(b, "GetSupportedLanguages", {"modelType"},
             [service](const std::string& modelType) { return supportedLanguagesOf(service(), modelType); });
  bindMethod(b, "GetSupportedLanguageCapabilities", {"modelType"}, [service](const std::string& modelType) {
    std::shared_ptr<IAIService> svc = service();
    SupportedLanguageCapabilities caps;
    // Only the local client reports capabilities. For other back ends just Languages is filled and
    // the remaining fields keep their defaults.
    if (auto client = std::dynamic_pointer_cast<LocalAIService>(svc)) {
      caps = client->GetSupportedLanguageCapabilities(modelType);
    } else {
      caps.Languages = svc->GetLanguages();
    }
    registerNames(caps.Languages);
    return caps;
  });
  bindMethod(b, "GetSupportedLanguagesForMode", {"modelType", "mode"},
             [&app](const std::string& modelType, const std::string& mode) {
               auto svc = app.getAIServiceForMode(mode);
               return supportedLanguagesOf(svc, modelType);
             });
  bindMethod(b, "SetAIServiceConfig", {"config"}, [&app](const AIServiceConfig& config) {
    auto client = app.getReadyLocalAIService();
    app.log("[Config] Setting AI service config");
    client->SetAIServiceConfig(config);
  });
  bindMethod(b, "GetAIServiceConfig", [&app] {
    auto client = app.getReadyLocalAIService();
    app.log("[Config] Getting AI service config");
    // Keys are masked before anything is copied out. Each list is then cut to its first entry, and
    // an empty list leaves that field at its default. startAgentProxyServer likewise uses the
    // first TranslationLLM entry, but unmasked.
    auto masked = MaskProviderConfigForUI(client->getAIServiceConfigBody());
    AIServiceConfig out;
    if (!masked->SpeakerRecognition.empty()) out.SpeakerRecognition = masked->SpeakerRecognition.front();
    if (!masked->TranslationLLM.empty()) out.TranslationLLM = masked->TranslationLLM.front();
    if (!masked->VoiceClone.empty()) out.VoiceClone = masked->VoiceClone.front();
    return out;
  });
  bindMethod(b, "GetAIServiceConfigList", [&app] {
    auto client = app.getReadyLocalAIService();
    app.log("[Config] Getting all AI service provider configs");
    return MaskProviderConfigForUI(client->getAIServiceConfigBody());
  });
  bindMethod(b, "GetTranslationTaskModels", [&app] {
    auto client = app.getReadyLocalAIService();
    // The unmasked configuration is used here as input only; the page receives what
    // ConfiguredTranslationModels makes of it and the provider catalogue.
    AIServiceConfigGetBody config = client->getAIServiceConfigBody();
    std::vector<ProviderInfo> catalogue = client->GetProviders("translation");
    return ConfiguredTranslationModels(config, catalogue);
  });
  bindMethod(b, "GetRemoteASRProviders", [&app] { return app.remoteASRProviders(); });
  // Falls back to the bundled catalogue in three cases: no local client, a failed request and an
  // empty answer. It asks localAIClient() directly because a null result can be tested, where
  // getReadyLocalAIService would throw. The result may still be empty if the bundled list cannot
  // be read.
  bindMethod(b, "GetToneList", [&app] {
    auto client = app.localAIClient();
    if (!client) {
      app.log("[GetToneList] local AI service not available; using bundled tone list");
      return builtInToneCatalogue();
    }
    app.log("[GetToneList] requesting tone list from local AI service");
    std::vector<ToneCategory> tones;
    try {
      tones = client->GetToneList();
    } catch (const std::exception& e) {
      app.log(std::string("[GetToneList] failed: ") + e.what() + "; using bundled tone list");
      return builtInToneCatalogue();
    }
    if (tones.empty()) {
      app.log("[GetToneList] local AI service returned no tones; using bundled tone list");
      return builtInToneCatalogue();
    }
    app.log("[GetToneList] success, " + std::to_string(tones.size()) + " categories returned");
    return tones;
  });
  bindMethod(b, "ResolveTonePath", {"path"}, [&app](const std::string& path) { return resolveTonePath(app, path); });
  // Which voices (catalogue or library) have their audio in place, so a picker can hold back the
  // others instead of letting the dubbing fail on them later: path as listed -> its resolved file is
  // a non-empty file.
  bindMethod(b, "CheckToneFiles", {"paths"}, [&app](const std::vector<std::string>& paths) {
    std::map<std::string, bool> out;
    for (const auto& path : paths) {
      std::string resolved;
      try {
        resolved = resolveTonePath(app, path);
      } catch (const Error&) {
        // A path outside every tone folder and the voice library is no voice.
      }
      std::error_code ec;
      // Keyed by the path as listed, so duplicates share one entry. The final !ec is needed
      // because file_size returns the largest possible value on failure, which would pass the ">
      // 0" test.
      out[path] = !resolved.empty() && fs::is_regular_file(resolved, ec) && fs::file_size(resolved, ec) > 0 && !ec;
    }
    return out;
  });
  bindMethod(b, "CheckAIServiceReady", [&app] { return app.CheckAIServiceReady(); });
  bindMethod(b, "GetCurrentServiceMode", [&app] {
    // Judged by the type of the service the project manager holds, not by app.localAIService. With
    // no manager or no service the cast gives null and the answer is "local".
    std::shared_ptr<IAIService> current = app.projectManager ? app.projectManager->GetAIService() : nullptr;
    return std::string(dynamic_cast<IRemoteAIService*>(current.get()) ? "remote" : "local");
  });

  // ---- hardware summaries ----
  bindMethod(b, "GetSystemInfo", [&app] {
    // Dereferences the probe without a test, so app.hardwareProbe must be set before the page can
    // call this.
    SystemHardwareInfo info = GetSystemHardwareInfo(*app.hardwareProbe);
    // Starts as an array so that a machine without a GPU yields [] rather than null.
    json devices = json::array();
    for (const auto& d : info.GPUs) {
      devices.push_back({{"index", d.Index},
                         {"name", d.Name},
                         {"total_vram_gb", d.TotalVramGB},
                         {"allocated_vram_gb", d.AllocatedVramGB},
                         {"reserved_vram_gb", d.ReservedVramGB},
                         {"free_vram_gb", d.FreeVramGB}});
    }
    return json{{"os", info.OSName},
                {"os_release", info.OSRelease},
                {"ram",
                 {{"total_gb", info.RAM.totalGB},
                  {"available_gb", info.RAM.availableGB},
                  {"usage_percent", info.RAM.usagePercent}}},
                {"cpu",
                 {{"physical_cores", info.CPU.physicalCores},
                  {"total_cores", info.CPU.totalCores},
                  {"usage_percent", info.CPU.usagePercent}}},
                {"gpu", {{"has_cuda", info.GPUAvailable}, {"devices", devices}}},
                {"is_capable_for_local_models", info.Capable}};
  });
  bindMethod(b, "CheckHardwareCapable", [&app] {
    LocalHardwareEligibility v = app.checkLocalHardwareEligibility();
    // Here has_cuda is derived from the video memory: 8 GB gives true, 0 gives false.
    // GetSystemInfo takes its has_cuda from GPUAvailable instead. service_selection is a constant,
    // whatever the hardware.
    return json{{"capable", v.Capable},  {"status", v.Status},       {"message", v.Message},
                {"reasons", v.Reasons},  {"ram_gb", v.RAMGB},        {"vram_gb", v.VRAMGB},
                {"gpu_name", v.GPUName}, {"has_cuda", v.VRAMGB > 0}, {"service_selection", "project"}};
  });
}

}  // namespace tarvio
