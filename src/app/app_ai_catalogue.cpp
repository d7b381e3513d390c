// Bound methods through which the interface reads languages, models, voices and provider lists,
// manages provider settings, follows AI progress and reads the hardware summaries. Almost all
// forward to the local AI client; what is added here is the choice of back end, the fallbacks,
// the masking of provider keys and the shape of the results.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "models/free_json.h"
#include "platform/embedded_files.h"
#include "ai/ai_server_manager.h"
#include "ai/ai_service_router.h"
#include "config/language_names.h"
#include "ai/local_ai_service.h"
#include "ai/mock_ai_service.h"
#include "projects/project_manager.h"
#include "models/service_mode.h"
#include "ai/translation_models.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using json = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace {

std::string argText(const json& args, size_t i, const char* name) {
  if (i >= args.size() || args[i].is_null()) return "";
  if (!args[i].is_string()) throw Error(std::string("invalid argument ") + name + ": expected a string");
  return args[i].get<std::string>();
}

json sorted(const OJ& v) { return toSortedJson(v); }

template <typename T>
json listResult(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

void registerNames(const std::vector<Language>& languages) {
  std::vector<LanguageDisplayName> names;
  for (const auto& l : languages) names.push_back({l.Code, l.Name});
  RegisterLanguageDisplayNames(names);
}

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

std::string joinModels(const std::vector<Model>& models) {
  std::string out = "[";
  for (size_t i = 0; i < models.size(); ++i) out += (i ? " " : "") + models[i].ID + ":" + models[i].Name;
  return out + "]";
}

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
        cat.Voices.push_back({v.value("id", ""), v.at("name").get<std::string>(), v.at("path").get<std::string>()});
      }
      out.push_back(std::move(cat));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

// ---- AI service choice ----

std::shared_ptr<IAIService> App::getAIServiceForMode(const std::string& mode) {
  RequireLocalProjectMode(mode);
  if (!aiServiceRouter) throw Error("视频智能翻译服务不可用，请先在功能中心启动翻译服务");
  return aiServiceRouter->Resolve(mode);
}

std::shared_ptr<LocalAIService> App::getReadyLocalAIService() {
  auto client = std::dynamic_pointer_cast<LocalAIService>(getAIServiceForMode("local"));
  if (!client) throw Error("local AI service not available");
  return client;
}

bool App::CheckAIServiceReady() {
  std::shared_ptr<LocalAIService> client = localAIClient();
  if (!client) throw Error("AI service is not local");
  try {
    bool ready = client->CheckReady();
    logPollState("ai-ready", std::string("ready:") + (ready ? "true" : "false"),
                 std::string("[AIServer] Ready check: ready=") + (ready ? "true" : "false"));
    return ready;
  } catch (const std::exception& e) {
    logPollState("ai-ready", "offline", std::string("[AIServer] Ready check: offline (") + e.what() + ")");
    throw;
  }
}

// ---- bindings ----

void registerAICatalogueBindings(App& app) {
  Bindings& b = app.bindings();

  // The App's own service must be the local AI client.
  auto local = [&app]() {
    auto client = app.localAIClient();
    if (!client) throw Error("local AI service not available");
    return client;
  };
  auto service = [&app]() {
    if (!app.localAIService) throw Error("local AI service not available");
    return app.localAIService;
  };

  // ---- forwarding to the local AI client ----
  b.add("GetTranslationModels", [local](const json& a) {
    return json(local()->GetTranslationModels(argText(a, 0, "srcLang"), argText(a, 1, "tgtLang")));
  });
  b.add("GetCloneLanguages", [local](const json&) { return json(local()->GetCloneLanguages()); });
  b.add("GetCloneModelsByLang", [local](const json&) { return local()->GetCloneModelsByLang(); });
  b.add("GetASRModels", [local](const json&) { return json(local()->GetASRModels()); });
  b.add("GetCloneModelStatus", [local](const json& a) {
    return local()->GetCloneModelStatus(argText(a, 0, "modelName"), argText(a, 1, "tgtLang"));
  });
  b.add("GetDiarizationLangs",
        [local](const json& a) { return json(local()->GetDiarizationLangs(argText(a, 0, "srcLang"))); });
  b.add("GetLanguageDesc", [local](const json& a) { return local()->GetLanguageDesc(argText(a, 0, "code")); });
  b.add("GetConfigDemo", [local](const json&) { return local()->GetConfigDemo(); });
  b.add("GetConfigProviders",
        [local](const json& a) { return sorted(toJson(local()->GetProviders(argText(a, 0, "kind")))); });
  b.add("GetConfigProvidersByLanguage", [local](const json& a) {
    return sorted(toJson(local()->GetSpeakerRecognitionProvidersByLanguage(argText(a, 0, "language"))));
  });
  b.add("GetAIServerRuntimeVersion", [local](const json&) { return local()->GetServerRuntimeVersion(); });
  b.add("ValidateProviderConfig", [&app, local](const json& a) {
    auto client = local();
    const std::string category = argText(a, 0, "category");
    const std::string provider = argText(a, 1, "provider");
    json settings = a.size() > 2 ? a[2] : json();
    if (!settings.is_null() && !settings.is_object()) throw Error("invalid argument settings: expected an object");
    app.log("[Config] Validating provider: " + category + "/" + provider);
    return sorted(toJson(client->ValidateProviderConfig(category, provider, settings)));
  });

  // ---- their own rules ----
  b.add("GetModels", [service](const json& a) {
    return sorted(toJson(service()->GetModels(argText(a, 0, "language"))));
  });
  b.add("GetModelsForMode", [&app](const json& a) {
    const std::string lang = argText(a, 0, "language");
    const std::string mode = argText(a, 1, "mode");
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
    return sorted(toJson(models));
  });
  b.add("GetLanguages", [service](const json&) { return sorted(toJson(service()->GetLanguages())); });
  b.add("GetAIProgress", [&app](const json& a) {
    if (!app.localAIService) throw Error("本地 AI 服务尚未初始化");
    OJ out;
    try {
      ProgressResponse p = app.localAIService->GetProgress(argText(a, 0, "stepType"));
      out["progress"] = p.Progress;
      out["status"] = p.Status;
      out["message"] = p.Message;
    } catch (const std::exception& e) {
      out["progress"] = 0;
      out["status"] = "error";
      out["message"] = e.what();
    }
    return sorted(out);
  });
  b.add("GetSupportedLanguages", [service](const json& a) {
    return sorted(toJson(supportedLanguagesOf(service(), argText(a, 0, "modelType"))));
  });
  b.add("GetSupportedLanguageCapabilities", [service](const json& a) {
    std::shared_ptr<IAIService> svc = service();
    SupportedLanguageCapabilities caps;
    if (auto client = std::dynamic_pointer_cast<LocalAIService>(svc)) {
      caps = client->GetSupportedLanguageCapabilities(argText(a, 0, "modelType"));
    } else {
      caps.Languages = svc->GetLanguages();
    }
    registerNames(caps.Languages);
    return sorted(toJson(caps));
  });
  b.add("GetSupportedLanguagesForMode", [&app](const json& a) {
    auto svc = app.getAIServiceForMode(argText(a, 1, "mode"));
    return sorted(toJson(supportedLanguagesOf(svc, argText(a, 0, "modelType"))));
  });
  b.add("SetAIServiceConfig", [&app](const json& a) {
    auto client = app.getReadyLocalAIService();
    AIServiceConfig config;
    if (!a.empty() && !a[0].is_null()) fromJson(OJ(a[0]), config);
    app.log("[Config] Setting AI service config");
    client->SetAIServiceConfig(config);
    return json();
  });
  b.add("GetAIServiceConfig", [&app](const json&) {
    auto client = app.getReadyLocalAIService();
    app.log("[Config] Getting AI service config");
    auto masked = MaskProviderConfigForUI(client->getAIServiceConfigBody());
    AIServiceConfig out;
    if (!masked->SpeakerRecognition.empty()) out.SpeakerRecognition = masked->SpeakerRecognition.front();
    if (!masked->TranslationLLM.empty()) out.TranslationLLM = masked->TranslationLLM.front();
    if (!masked->VoiceClone.empty()) out.VoiceClone = masked->VoiceClone.front();
    return sorted(toJson(out));
  });
  b.add("GetAIServiceConfigList", [&app](const json&) {
    auto client = app.getReadyLocalAIService();
    app.log("[Config] Getting all AI service provider configs");
    return sorted(toJson(MaskProviderConfigForUI(client->getAIServiceConfigBody())));
  });
  b.add("GetTranslationTaskModels", [&app](const json&) {
    auto client = app.getReadyLocalAIService();
    AIServiceConfigGetBody config = client->getAIServiceConfigBody();
    std::vector<ProviderInfo> catalogue = client->GetProviders("translation");
    return sorted(toJson(ConfiguredTranslationModels(config, catalogue)));
  });
  b.add("GetRemoteASRProviders", [&app](const json&) { return app.remoteASRProviders(); });
  b.add("GetToneList", [&app](const json&) {
    auto client = app.localAIClient();
    if (!client) {
      app.log("[GetToneList] local AI service not available; using bundled tone list");
      return sorted(toJson(builtInToneCatalogue()));
    }
    app.log("[GetToneList] requesting tone list from local AI service");
    std::vector<ToneCategory> tones;
    try {
      tones = client->GetToneList();
    } catch (const std::exception& e) {
      app.log(std::string("[GetToneList] failed: ") + e.what() + "; using bundled tone list");
      return sorted(toJson(builtInToneCatalogue()));
    }
    if (tones.empty()) {
      app.log("[GetToneList] local AI service returned no tones; using bundled tone list");
      return sorted(toJson(builtInToneCatalogue()));
    }
    app.log("[GetToneList] success, " + std::to_string(tones.size()) + " categories returned");
    return sorted(toJson(tones));
  });
  b.add("ResolveTonePath", [&app](const json& a) {
    const std::string path = argText(a, 0, "path");
    if (path.empty()) return json("");
    if (fs::path(path).is_absolute()) return json(path);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const fs::path exeDir = app.appDir.empty() ? applicationFolder() : app.appDir;
    for (const fs::path& dir : {cwd, exeDir, cwd / "ai-server", cwd / "server", exeDir / "server"}) {
      if (dir.empty()) continue;
      if (fs::exists(dir / path, ec)) return json((dir / path).lexically_normal().string());
    }
    return json((cwd / path).lexically_normal().string());
  });
  b.add("CheckAIServiceReady", [&app](const json&) { return json(app.CheckAIServiceReady()); });
  b.add("GetCurrentServiceMode", [&app](const json&) {
    std::shared_ptr<IAIService> current = app.projectManager ? app.projectManager->GetAIService() : nullptr;
    return json(dynamic_cast<IRemoteAIService*>(current.get()) ? "remote" : "local");
  });

  // ---- hardware summaries ----
  b.add("GetSystemInfo", [&app](const json&) {
    SystemHardwareInfo info = GetSystemHardwareInfo(*app.hardwareProbe);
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
  b.add("CheckHardwareCapable", [&app](const json&) {
    LocalHardwareEligibility v = app.checkLocalHardwareEligibility();
    return json{{"capable", v.Capable},
                {"status", v.Status},
                {"message", v.Message},
                {"reasons", v.Reasons},
                {"ram_gb", v.RAMGB},
                {"vram_gb", v.VRAMGB},
                {"gpu_name", v.GPUName},
                {"has_cuda", v.VRAMGB > 0},
                {"service_selection", "project"}};
  });
}

}  // namespace tarvio
