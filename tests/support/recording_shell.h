#pragma once
// A window shell that records what the application sends it, for tests of App without a window.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window_shell.h"

namespace tarvio::test {

class RecordingShell : public WindowShell {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void run(const WindowOptions&) override {}
  void show() override {}
  void quit() override { quits++; }
  void emit(const std::string& name, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mu);
      events.push_back({name, payload});
    }
    if (onEmit) onEmit(name, payload);
  }
  // Called with each event (the application's log lines come as "debug:log") as it is sent, on
  // the sending thread: a test acts at a known step of a call. Set before the calls it watches.
  std::function<void(const std::string& name, const nlohmann::json& payload)> onEmit;
  std::function<void()> onEvent(const std::string&, EventHandler) override {
    return [] {};
  }
  void logInfo(const std::string& message) override {
    std::lock_guard lock(mu);
    infoLines.push_back(message);
  }
  void logError(const std::string& message) override {
    std::lock_guard lock(mu);
    errorLines.push_back(message);
  }
  // Open-file dialogs answer the queued files in order, then are cancelled.
  std::optional<std::string> openFileDialog(const std::string&, const std::vector<FileFilter>&) override {
    std::lock_guard lock(mu);
    if (fileAnswers.empty()) return std::nullopt;
    std::string file = fileAnswers.front();
    fileAnswers.erase(fileAnswers.begin());
    return file;
  }
  std::vector<std::string> fileAnswers;  // guarded by mu
  // Folder dialogs answer the queued folders in order, then are cancelled.
  std::optional<std::string> openDirectoryDialog(const std::string&) override {
    std::lock_guard lock(mu);
    if (folderAnswers.empty()) return std::nullopt;
    std::string folder = folderAnswers.front();
    folderAnswers.erase(folderAnswers.begin());
    return folder;
  }
  std::vector<std::string> folderAnswers;  // guarded by mu
  // Save dialogs likewise answer the queued paths in order.
  std::optional<std::string> saveFileDialog(const std::string&, const std::string&,
                                            const std::vector<FileFilter>&) override {
    std::lock_guard lock(mu);
    if (saveAnswers.empty()) return std::nullopt;
    std::string path = saveAnswers.front();
    saveAnswers.erase(saveAnswers.begin());
    return path;
  }
  std::vector<std::string> saveAnswers;  // guarded by mu
  std::string interfaceOrigin() const override { return "http://127.0.0.1:1"; }

  std::vector<Event> eventsNamed(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> info() {
    std::lock_guard lock(mu);
    return infoLines;
  }

  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> infoLines;
  std::vector<std::string> errorLines;
  std::atomic<int> quits{0};
};

}  // namespace tarvio::test
