#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

// The loopback media server: the web view cannot open local files by path, so every media file the
// application hands to the interface gets an address here. Each authorised file has a random
// token; requests are accepted only for the loopback host on our own port, from the interface's own
// origins, for a known token, and every file is checked again when it is served. Nothing a request
// carries ever becomes a path: only files registered through Authorize are reachable.
struct stat;

namespace tarvio {

class SourceFile;

inline namespace httpserver {
struct HttpRequest;
struct HttpResponse;
class HttpServer;
}  // namespace httpserver

// Tokens issued per process at most; tokens are never withdrawn.
inline constexpr size_t kMaxMediaTokens = 100000;
// The port of the interface's development server (two origins: 127.0.0.1 and localhost), accepted
// only by a server made for a development build.
inline constexpr int kInterfaceDevPort = 34115;

// Accepted extensions (lower case, with the dot) and the content type served for each.
const std::map<std::string, std::string>& mediaMimeTypes();

// The canonical form of a local media file: absolute, no device or stream syntax, every link
// resolved, an accepted extension, a regular file. Throws the refusal's text.
std::string canonicalMediaPath(const std::string& path);

// Cleans one playback diagnostic line for the log: media tokens redacted, control characters
// removed, trimmed, cut to 12288 code points.
std::string sanitizePlaybackDiagnostic(std::string_view text);

class MediaServer {
 public:
  // interfaceOrigin gives the origin the window shell serves the interface from; it is asked on
  // every request that names an origin (it may be empty before the shell runs).
  // allowDevelopmentOrigins also accepts the interface's development server (kInterfaceDevPort): a
  // development build only, since in a shipped build any local program could listen there.
  explicit MediaServer(std::function<std::string()> interfaceOrigin = {}, size_t maxTokens = kMaxMediaTokens,
                       bool allowDevelopmentOrigins = false);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Listens on 127.0.0.1 with a port chosen by the system and serves on threads of its own.
  // Throws when it cannot listen.
  void Start();
  // 0 before a successful start.
  int Port() const { return port_.load(); }
  // Closes the listener and every connection. Safe to call more than once.
  void Close();

  // The address of a local media file:
  // "http://127.0.0.1:<port>/media/<token>?v=<modification ns>-<size>". Throws the refusal's text.
  // The address serves whatever regular media file is at the path when it is asked for (the
  // application replaces its own files by renaming new ones over them).
  std::string Authorize(const std::string& path);
  // The same for the file the gate opened for `path` (PathGrants): the address is given only when
  // the path leads to that very file, and serves only it (device and inode) until it is asked for
  // again.
  std::string Authorize(const std::string& path, const SourceFile& checked);

  // The request handler (public for tests that drive it without a socket).
  void ServeHTTP(const HttpRequest& request, HttpResponse& response) const;

 private:
  bool originAllowed(const std::string& origin) const;

  const std::function<std::string()> interfaceOrigin_;
  const size_t maxTokens_;
  const bool allowDevelopmentOrigins_;
  mutable std::shared_mutex mu_;
  struct Served {
    std::string path;  // canonical
    bool pinned = false;
    unsigned long long device = 0, inode = 0;  // when pinned
  };
  std::string authorize(const std::string& canonical, const struct stat& st, bool pinned);
  std::map<std::string, Served> files_;        // token -> the file
  std::map<std::string, std::string> tokens_;  // canonical path -> token
  std::mutex serverMu_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> port_{0};
};

}  // namespace tarvio
