#include "app/app_project.h"

#include <nlohmann/json.hpp>
#include <set>

#include "models/project.h"
#include "models/service_mode.h"
#include "platform/desktop_open.h"
#include "platform/window_shell.h"
#include "projects/project_file_service.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

std::string argString(const nlohmann::json& args, size_t i, const char* name) {
  if (i >= args.size() || args[i].is_null()) return "";
  if (!args[i].is_string()) throw Error(std::string("invalid argument ") + name + ": expected a string");
  return args[i].get<std::string>();
}

// Bytes arrive as the JSON of a byte array: a base64 string, or a list of numbers 0..255.
std::string argBytes(const nlohmann::json& args, size_t i, const char* name) {
  if (i >= args.size() || args[i].is_null()) return "";
  const auto& v = args[i];
  if (v.is_array()) {
    std::string out;
    out.reserve(v.size());
    for (const auto& b : v) {
      if (!b.is_number_integer() && !b.is_number_unsigned()) throw Error(std::string("invalid argument ") + name);
      auto n = b.get<int64_t>();
      if (n < 0 || n > 255) throw Error(std::string("invalid argument ") + name + ": byte out of range");
      out += static_cast<char>(n);
    }
    return out;
  }
  if (!v.is_string()) throw Error(std::string("invalid argument ") + name + ": expected bytes");
  const std::string& s = v.get_ref<const std::string&>();
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  size_t count = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c == '\r' || c == '\n') continue;
    ++count;
    if (c == '=') {
      ++pad;
      continue;
    }
    int d = value(c);
    if (d < 0 || pad > 0) throw Error("illegal base64 data at input byte " + std::to_string(k));
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (count % 4 != 0 || pad > 2) throw Error("illegal base64 data at input byte " + std::to_string(s.size()));
  return out;
}

nlohmann::json projectResult(const Project& p) { return toSortedJson(toJson(p)); }

void logLine(const ProjectBindingDeps& deps, const std::string& message) {
  if (deps.log) deps.log(message);
}

}  // namespace

void checkProjectExecutionMode(ProjectManager& store, const std::string& projectId, const std::string& mode) {
  RequireLocalProjectMode(mode);
  std::set<std::string> visited;
  for (std::string id = projectId; !id.empty();) {
    if (!visited.insert(id).second) throw Error("项目父级关系异常");
    Project p = store.GetProject(id);
    RequireLocalProjectMode(p.serviceMode);
    if (!p.seriesId.empty()) RequireLocalProjectMode(store.GetSeries(p.seriesId).serviceMode);
    id = p.parentId;
  }
}

std::shared_ptr<IAIService> getAIServiceForProject(ProjectManager& store, const std::string& projectId,
                                                   const std::string& mode, const AIServiceForMode& getAIServiceForMode) {
  checkProjectExecutionMode(store, projectId, mode);
  if (!getAIServiceForMode) throw Error("AI service router not available");
  return getAIServiceForMode(kModeLocal);
}

void registerProjectBindings(Bindings& bindings, ProjectBindingDeps deps) {
  if (!deps.store) throw Error("registerProjectBindings: no project store");
  if (!deps.openFolder) deps.openFolder = openFolderInFileManager;
  if (!deps.showFile) deps.showFile = showFileInFileManager;
  std::shared_ptr<ProjectFileStore> ownFiles;
  if (!deps.files) {
    ownFiles = NewProjectFileService(deps.store->rootDir().empty() ? "." : deps.store->rootDir().string());
  }
  auto d = std::make_shared<ProjectBindingDeps>(std::move(deps));
  ProjectFileStore* files = d->files ? d->files : ownFiles.get();

  bindings.add("GetProject", [d](const nlohmann::json& args) {
    std::string id = argString(args, 0, "projectId");
    Project p = d->store->GetProject(id);
    if (d->recoverCompletedLocalDubbing) {
      try {
        d->recoverCompletedLocalDubbing(p);
      } catch (const std::exception& e) {
        throw wrap("恢复本地配音结果失败", e);
      }
    }
    if (d->store->MigrateLoadedProject(p)) {
      try {
        d->store->UpdateProject(p);
        p = d->store->GetProject(id);
      } catch (const std::exception& e) {
        // The migrated record is still shown; the file is corrected on a later save.
        logLine(*d, "[GetProject] project=" + id + " saving migrated record failed: " + e.what());
      }
    }
    return projectResult(p);
  });

  bindings.add("ListProjects", [d](const nlohmann::json&) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : d->store->ListProjects()) out.push_back(projectResult(p));
    return out;
  });

  bindings.add("SaveProject", [d](const nlohmann::json& args) {
    Project p;
    if (!args.empty() && !args[0].is_null()) {
      if (!args[0].is_object()) throw Error("invalid argument project: expected an object");
      fromJson(toOrderedJson(args[0]), p);
    }
    if (p.id.empty()) throw Error("project ID is required");
    try {
      d->store->UpdateProject(p);
    } catch (const std::exception& e) {
      throw wrap("failed to save project", e);
    }
    return nlohmann::json();
  });

  bindings.add("DeleteProject", [d](const nlohmann::json& args) {
    d->store->DeleteProject(argString(args, 0, "projectId"));
    return nlohmann::json();
  });

  bindings.add("OpenProjectFromFile", [d](const nlohmann::json&) {
    WindowShell* shell = d->shell ? d->shell() : nullptr;
    if (!shell) throw Error("open-file dialog not available");
    auto selected = shell->openFileDialog("Open Project File",
                                             {{"Project Files", "project.json"}, {"JSON Files", "*.json"}});
    if (!selected || selected->empty()) throw Error("cancelled");
    Project p;
    try {
      p = d->store->OpenProjectFile(*selected);
    } catch (const std::exception& e) {
      logLine(*d, "[ProjectImport] path=" + *selected + " error=" + e.what());
      throw;
    }
    std::error_code ec;
    fs::path dir = fs::absolute(*selected, ec).parent_path();
    logLine(*d, "[ProjectImport] projectId=" + p.id + " directory=" + dir.string() + " parentId=" + p.parentId);
    return projectResult(p);
  });

  bindings.add("OpenProjectFolder", [d](const nlohmann::json& args) {
    std::string id = argString(args, 0, "projectId");
    if (id.empty()) throw Error("project ID is required");
    fs::path dir;
    try {
      dir = d->store->EnsureProjectDirectory(id);
    } catch (const std::exception& e) {
      throw wrap("failed to get project directory", e);
    }
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) throw wrap("failed to get absolute path", Error(ec.message()));
    try {
      d->openFolder(abs);
    } catch (const std::exception& e) {
      throw wrap("failed to open folder", e);
    }
    return nlohmann::json();
  });

  bindings.add("OpenFileInExplorer", [d](const nlohmann::json& args) {
    std::string path = argString(args, 0, "filePath");
    if (path.empty()) throw Error("file path is required");
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) throw wrap("failed to get absolute path", Error(ec.message()));
    try {
      d->showFile(abs);
    } catch (const std::exception& e) {
      throw wrap("failed to open file in explorer", e);
    }
    return nlohmann::json();
  });

  bindings.add("SaveFile", [ownFiles, files](const nlohmann::json& args) {
    std::string id = argString(args, 0, "projectId");
    std::string name = argString(args, 1, "fileName");
    std::string bytes = argBytes(args, 2, "data");
    return nlohmann::json(files->Save(id, name, bytes));
  });

  bindings.add("CopyFile", [ownFiles, files](const nlohmann::json& args) {
    std::string source = argString(args, 0, "sourcePath");
    std::string id = argString(args, 1, "projectId");
    std::string name = argString(args, 2, "fileName");
    return nlohmann::json(files->Copy(source, id, name));
  });
}

}  // namespace tarvio
