/*
 * Signs requests to the local AI services and sends them. A client's request enters roundTrip,
 * passes the lease and GPU guard layers, and ends in roundTripSigned, which searches the candidate
 * files for a key, cuts it from the pool and attaches an HMAC over client id and time. Without a
 * key, a few open paths go out unsigned and the rest are refused before sending. The embedded
 * constants are loaded once per process, while the key is looked up for every signed send. The log
 * callback can change while requests run and has its own lock.
 */
#include "ai/local_ai_auth.h"
#include "util/hex.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ai/local_ai_layers.h"
#include "platform/embedded_files.h"
#include "platform/self_info.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/lexical_path.h"
#include "util/secret_scrub.h"
#include "util/time_util.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyLength = 27;

LocalAISigningConstants loadSigningConstants() {
  try {
    auto text = embedded::find("resources/local_ai/signing.json");
    if (!text) throw std::runtime_error("missing");
    auto j = jsonio::parse(*text);
    LocalAISigningConstants c;
    c.clientId = j.at("clientId").get<std::string>();
    for (const auto& n : j.at("pieceLengths")) c.pieceLengths.push_back(n.get<size_t>());
    c.baseOffset = j.at("baseOffset").get<size_t>();
    c.poolLength = j.at("poolLength").get<size_t>();
    c.poolAlphabet = j.at("poolAlphabet").get<std::string>();
    // Piece n is read from baseOffset + n up to baseOffset + 2n, so the pool must reach the
    // largest such end. With offset 10 and n = 6 that is bytes 16 to 21, needing a pool of at
    // least 22.
    size_t total = 0, need = 0;
    for (size_t n : c.pieceLengths) {
      total += n;
      need = std::max(need, c.baseOffset + 2 * n);
    }
    if (c.clientId.size() != 15 || c.pieceLengths.size() != 5 || total != kKeyLength || need > c.poolLength)
      throw std::runtime_error("constants do not fit together");
    return c;
  } catch (const std::exception& e) {
    // Built into the program: only a broken build gets here.
    std::fprintf(stderr, "invalid embedded local AI signing constants: %s\n", e.what());
    std::abort();
  }
}

// Gives one spelling per location so that the duplicate test can compare text. When the absolute
// form cannot be found, the path is cleaned as given.
std::string absoluteClean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return cleanFilePath(ec ? fs::path(p) : abs);
}

const char* const kHint =
    "the local AI server writes .profile beside its own executable when it starts: "
    "<application folder>/server/.profile for a server installed in the server folder, "
    "<application folder>/.profile for one installed beside the application; "
    "for a server installed elsewhere set SHARED_PROFILE_PATH to its .profile";

// Paths that may be sent unsigned when no key is found; with a key they are signed like the
// others. The match is exact, so "/docs/" is not covered.
bool isOpenPath(const std::string& path) {
  for (const char* p : {"/docs", "/docs/oauth2-redirect", "/redoc", "/openapi.json", "/api/ready", "/api/health"}) {
    if (path == p) return true;
  }
  return false;
}

// roundTripSigned writes no log entry for these paths, whether the request is signed, unsigned or
// refused.
bool isQuietPath(const std::string& path) {
  for (const char* p : {"/api/ready", "/api/health", "/api/progress", "/api/subtitle/cpu-confirmation"}) {
    if (path == p) return true;
  }
  return false;
}

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Scheme and host (with port) of an address, compared by the redirect rule.
std::pair<std::string, std::string> originOf(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {"", ""};
  std::string scheme = gostr::toLower(url.substr(0, schemeEnd));
  std::string_view rest = url.substr(schemeEnd + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return {scheme, gostr::toLower(authority)};
}

// The one signed layer at the end of the chain.
class SignedSendLayer : public Transport {
 public:
  explicit SignedSendLayer(localAIAuthTransport& owner) : owner_(owner) {}
  HttpResponse roundTrip(HttpRequest req) override { return owner_.roundTripSigned(std::move(req)); }

 private:
  localAIAuthTransport& owner_;
};

}  // namespace

const LocalAISigningConstants& localAISigningConstants() {
  static const LocalAISigningConstants c = loadSigningConstants();
  return c;
}

std::vector<std::string> localAIAuthKeyCandidatesFor(
    const std::function<std::optional<std::string>(const char* name)>& env, const std::optional<fs::path>& exeDir,
    const std::optional<fs::path>& cwd) {
  std::vector<std::string> out;
  // With both folders set to /app the search gives five paths rather than seven, since .profile
  // and server/.profile come up twice.
  auto add = [&](const fs::path& p) {
    std::string clean = absoluteClean(p.string());
    for (const auto& have : out) {
      if (have == clean) return;
    }
    out.push_back(clean);
  };
  // The first variable with a non-blank value replaces the whole search. Its path is returned
  // alone even if no file is there, so a wrong setting leads to an error instead of a key from
  // elsewhere.
  for (const char* name : {"SHARED_PROFILE_PATH", "VIDEO_TRANS_AUTH_KEY_FILE", "VIDEO_TRANS_AUTH_KEY_PATH"}) {
    auto value = env(name);
    if (!value) continue;
    std::string trimmed = gostr::trimSpace(*value);
    if (trimmed.empty()) continue;
    add(trimmed);
    return out;
  }
  if (exeDir) {
    add(*exeDir / ".profile");
    add(*exeDir / "server" / ".profile");
    add(*exeDir / "dlenv" / ".profile");
  }
  if (cwd) {
    add(*cwd / "server" / ".profile");
    add(*cwd / ".." / "server" / ".profile");
    add(*cwd / ".profile");
    add(*cwd / "ai-server" / ".profile");
  }
  return out;
}

std::vector<std::string> localAIAuthKeyCandidates() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::optional<fs::path> exeDir;
  if (auto exe = runningExecutablePath()) exeDir = exe->parent_path();
  std::optional<fs::path> cwd;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (!ec) cwd = here;
  return localAIAuthKeyCandidatesFor(env, exeDir, cwd);
}

std::string extractLocalAISigningKey(std::string_view pool) {
  const auto& c = localAISigningConstants();
  if (pool.empty()) throw Error("empty key pool");
  std::string key;
  // The pieces are joined in the order of pieceLengths, so that order is part of the key. A pool
  // too short to cut is reported as such before the stricter form test runs.
  for (size_t n : c.pieceLengths) {
    if (pool.size() < c.baseOffset + 2 * n) throw Error("key pool too short");
    key.append(pool.substr(c.baseOffset + n, n));
  }
  // The pool's form is fixed, so a file that merely shares the name (a shell's ~/.profile in the
  // working directory) is never taken for a key.
  if (pool.size() != c.poolLength || pool.find_first_not_of(c.poolAlphabet) != std::string_view::npos)
    throw Error("key pool has an unexpected form");
  return key;
}

LocalAISigningKeyLookup loadLocalAISigningKeyFrom(const std::vector<std::string>& candidates) {
  LocalAISigningKeyLookup out;
  out.checked = candidates;
  for (const auto& path : candidates) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // Missing files and directories are passed over, and an unusable file does not end the search:
    // the first candidate that yields a key wins.
    if (ec || !fs::exists(status) || fs::is_directory(status)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) continue;
    try {
      // Trimming matters: the form check demands an exact length, so a final line break would
      // otherwise reject a good pool.
      std::string key = extractLocalAISigningKey(gostr::trimSpace(ss.str()));
      if (key.empty()) continue;
      out.key = std::move(key);
      out.path = path;
      return out;
    } catch (const std::exception&) {
      // The reason a single candidate fails is not reported: the final error lists every path.
      continue;
    }
  }
  out.error = Error("AI auth key file not found or invalid; checked: " + joinPaths(candidates));
  return out;
}

LocalAISigningKeyLookup loadLocalAISigningKey() { return loadLocalAISigningKeyFrom(localAIAuthKeyCandidates()); }

std::string computeLocalAISignature(std::string_view key, std::string_view clientId, std::string_view timestamp) {
  // The two parts are joined without a separator: "app" and "17" are signed as "app17".
  std::string message;
  message.reserve(clientId.size() + timestamp.size());
  message.append(clientId);
  message.append(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  return hexEncode(digest, len);
}

std::string urlPathOf(std::string_view url) {
  auto schemeEnd = url.find("://");
  std::string_view rest = url;
  if (schemeEnd != std::string_view::npos) {
    rest = url.substr(schemeEnd + 3);
    auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos) return "";
    rest.remove_prefix(slash);
  }
  auto end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

// ---- transport ----

localAIAuthTransport::localAIAuthTransport(std::shared_ptr<Transport> base) : base_(std::move(base)) {
  // Built from the inside out: the signed send is innermost and the lease outermost. The send
  // layer keeps a plain reference to this object, which owns the chain and so outlives it.
  chain_ = std::make_unique<LocalResourceLeaseLayer>(
      std::make_unique<LocalGPUGuardLayer>(*this, std::make_unique<SignedSendLayer>(*this)));
}

localAIAuthTransport::~localAIAuthTransport() = default;

HttpResponse localAIAuthTransport::roundTrip(HttpRequest req) { return chain_->roundTrip(std::move(req)); }

// Skips the lease and the guard, so the guard can send through it without entering itself again.
HttpResponse localAIAuthTransport::roundTripSigned(HttpRequest req) {
  const std::shared_ptr<Transport>& next = base_ ? base_ : defaultTransport();
  const std::string path = urlPathOf(req.url);
  const bool quiet = isQuietPath(path);

  LocalAISigningKeyLookup key = loadLocalAISigningKey();
  if (key.error) {
    nlohmann::json data = {{"request_path", path}, {"checked_paths", key.checked}, {"hint", kHint}};
    if (isOpenPath(path)) {
      if (!quiet) log("DEBUG", "AI auth key not available for unsigned endpoint", data);
      return next->roundTrip(std::move(req));
    }
    if (!quiet) log("DEBUG", "AI auth key file not found or invalid", data);
    Error refusal = wrapText(
        "本地服务认证文件未找到或无效，请先启动服务；分目录安装请设置 SHARED_PROFILE_PATH: " + key.error->message(),
        *key.error);
    throw wrap(httpErrorPrefix(req.method, req.url), refusal);
  }

  // req is this layer's own copy: the caller's request and its headers stay as they were.
  const auto& c = localAISigningConstants();
  // The same text goes into X-Timestamp and into the signature; reading the clock twice could
  // straddle a second and make them disagree.
  const std::string timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  req.headers.set("X-Client-Id", c.clientId);
  req.headers.set("X-Timestamp", timestamp);
  req.headers.set("X-Sign", computeLocalAISignature(key.key, c.clientId, timestamp));
  if (!quiet) {
    log("DEBUG", "AI auth signature attached",
        {{"request_path", path}, {"key_path", key.path}, {"client_id", c.clientId}});
  }
  return next->roundTrip(std::move(req));
}

void localAIAuthTransport::setLogCallback(LogCallback callback) {
  std::unique_lock lock(mu_);
  onLog_ = std::move(callback);
}

void localAIAuthTransport::log(const std::string& level, const std::string& message, const nlohmann::json& data) {
  // Copied under the lock and called after it is released, so a callback may call setLogCallback
  // without deadlock. A replaced callback may still receive an entry already under way.
  LogCallback cb;
  {
    std::shared_lock lock(mu_);
    cb = onLog_;
  }
  if (cb) {
    cb(level, message, data);
    return;
  }
  // The process's standard log: date and time, then the entry with its secrets hidden (nothing
  // else scrubs it on this way out).
  std::string line = timeutil::formatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") + " [AI_AUTH][" +
                     level + "] " + scrubSecrets(message + " " + jsonio::encode(data)) + "\n";
  std::fputs(line.c_str(), stderr);
}

RedirectPolicy localAIRedirectPolicy() {
  return [](const HttpRequest& next, const std::vector<std::string>& via) {
    if (via.size() >= 10) throw Error("too many local AI redirects");
    // Compared with the first address, not the previous hop, so a chain cannot drift away step by
    // step. The port counts: moving from port 8000 to 8001 on one host is refused.
    if (!via.empty() && originOf(next.url) != originOf(via.front()))
      throw Error("refusing cross-origin local AI redirect");
  };
}

HttpClient NewLocalAIHTTPClient(std::chrono::milliseconds timeout) {
  // Local requests never go through a system or environment proxy.
  auto base = std::make_shared<CurlTransport>(CurlTransportOptions{.proxyFromEnvironment = false});
  // Each call creates a separate transport, so a log callback set on one new client does not reach
  // another.
  auto auth = std::make_shared<localAIAuthTransport>(std::move(base));
  return HttpClient(std::move(auth), timeout, localAIRedirectPolicy());
}

// The pointer is borrowed and must not outlive the client's transport. A client built on another
// kind of transport gives nullptr.
localAIAuthTransport* localAIAuthTransportOf(const HttpClient& client) {
  return dynamic_cast<localAIAuthTransport*>(client.transport().get());
}

}  // namespace tarvio
