// Process entry: single instance, crash log, application object, window, tidy-up.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.h"
#include "platform/crash_log.h"
#include "platform/open_file_limit.h"
#include "platform/single_instance.h"
#include "platform/window_shell.h"
#include "util/secret_scrub.h"

int main() {
  using namespace tarvio;
  // A peer or child that goes away while we write to it is an error on that write, never the end
  // of the application. Children get the default back before they start (see Process).
  ::signal(SIGPIPE, SIG_IGN);
  // Loopback connections, files, children's pipes and stores all take descriptors; the usual soft
  // limit of 1,024 is far below what the hard limit allows.
  raiseOpenFileLimit();
  prepareWindowShellEnvironment();
  ClientWindowActivation activation;

  // Tests that start several copies side by side give each its own lock name.
  std::string instanceId = kSingleInstanceId;
  if (const char* suffix = std::getenv("TARVIO_INSTANCE_SUFFIX"); suffix && *suffix) {
    instanceId += std::string("-") + suffix;
  }

  EarlyInstance guard;
  try {
    guard = acquireEarlyClientInstance(instanceId, [&activation] { activation.request(); });
  } catch (const std::exception& e) {
    std::cerr << "无法启动TarvioAI：单实例检查失败： " << e.what() << std::endl;
    return 0;
  }
  if (!guard.acquired) return 0;
  // The guard is released on every way out of main; when the process dies instead (a crash or an
  // uncaught exception), the kernel drops the lock together with the process.
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{guard.release};

  try {
    configureCrashLogging();
  } catch (const std::exception& e) {
    std::cerr << "Crash logging unavailable: " << e.what() << std::endl;
  }

  auto app = NewApp();
  auto shell = makeWindowShell();
  app->attachShell(shell.get());

  WindowOptions options;
  options.bindings = &app->bindings();
  options.onStartup = [&app] { app->startup(); };
  options.onDomReady = [&activation, &shell] {
    WindowShell* s = shell.get();
    activation.ready([s] { s->show(); });
  };
  options.onBeforeClose = [&app] { return app->beforeClose(); };
  options.onTerminate = [&app](bool pageConnected) { app->onTerminate(pageConnected); };
  options.onShutdown = [&app] { app->shutdown(); };

  try {
    shell->run(options);
  } catch (const std::exception& e) {
    activation.close();
    std::cerr << "Error: " << scrubSecrets(e.what()) << std::endl;
    cleanupCrashLogging();
    return 0;
  }
  activation.close();
  cleanupCrashLogging();
  return 0;
}
