#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/ai_records.h"
#include "util/context.h"
#include "util/log_func.h"

// What the translation and dubbing runs need of the application that hosts them. App fills one per
// run from its own services; tests fill one directly. Every function may be called from any thread.
namespace tarvio {

class EventSink;
class IAIService;
class ProjectManager;

struct PipelineHost {
  ProjectManager* store = nullptr;
  EventSink* events = nullptr;
  LogFunc log;

  // The execution-mode check of a processing command: the mode, the project, the main projects
  // above it and their series must be local. Throws the refusal.
  std::function<void(const std::string& projectId, const std::string& mode)> checkExecutionMode;
  // The checked AI service for a processing mode (throws when it is not available or not ready).
  std::function<std::shared_ptr<IAIService>(const std::string& mode)> serviceForMode;
  // The application's own AI client, asked for progress while a request of the resolved service
  // runs; null: no progress is reported.
  std::function<std::shared_ptr<IAIService>()> progressSource;
  // The dubbing models the application's AI service lists for a language (throws on failure).
  std::function<std::vector<Model>(const std::string& lang)> models;
  // The common failure report of a processing run: status "failed" stored, project:status sent.
  std::function<void(const std::string& projectId, const std::string& errorText)> processingError;
  // The configured port of the digital-human service (0 or less: the default).
  std::function<int()> digitalHumanPort;

  // Ends with the application (the lip-sync run is cancelled through it).
  Context context;
  // The folder of the install lock the dubbing GPU workflow holds shared (empty: the executable's).
  std::filesystem::path appDir;
  // Whether the cloud task tracker lists an active task of that project and type (the dubbing
  // cancel asks it); empty: none is listed.
  std::function<bool(const std::string& projectId, const std::string& taskType)> cloudTaskActive;

  // Progress polling of translation and dubbing (the product's values; tests shorten them).
  std::chrono::milliseconds translateMonitorInterval{1000};
  std::chrono::milliseconds cloneMonitorInterval{2000};

  void emit(const std::string& name, const nlohmann::json& payload) const;
  void logLine(const std::string& message) const;
};

}  // namespace tarvio
