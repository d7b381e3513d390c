/*
 * Sends file contents and file metadata requests to the backend over two HTTP clients: client_,
 * built with the encryption settings, carries the small JSON calls, while transferClient_ streams
 * the contents. Calls to the backend take the token from requireToken first, so without a session
 * they fail before logging or connecting. Both kinds of download end in saveBody, which puts a
 * file in place only after its length has been checked. Failures are thrown with a prefix naming
 * the step, except in DownloadFiles, which logs them and goes on.
 */
#include "cloud/file_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cloud/cloud_json.h"
#include "cloud/cloud_names.h"
#include "config/daily_file_writer.h"
#include "platform/file_writer.h"
#include "platform/url.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// 30 minutes, used for both clients when the options leave the timeout at zero.
constexpr std::chrono::seconds kTransferTimeout{1800};
// 256 KiB at a time in both directions, so memory use does not grow with the file.
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kErrorBodyLimit = 1 << 20;

// Unwraps the data member of a reply. A null body and a missing member both come back as null,
// which the callers read as "nothing there" rather than as an error.
ordered_json envelopeData(std::string_view body) {
  ordered_json j = jsonio::parse(body);
  if (!j.is_object()) {
    if (j.is_null()) return ordered_json();
    throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into envelope");
  }
  bool success = false;
  cloudjson::readBool(j, "success", success);
  auto it = j.find("data");
  return it == j.end() ? ordered_json() : *it;
}

FileDownloadInfo downloadInfoFromJson(const ordered_json& j) {
  FileDownloadInfo d;
  if (j.is_null()) return d;
  if (!j.is_object()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into FileDownloadInfo");
  cloudjson::readText(j, "fileKey", d.fileKey);
  cloudjson::readText(j, "fileName", d.fileName);
  cloudjson::readText(j, "downloadUrl", d.downloadUrl);
  cloudjson::readInt64(j, "expiresIn", d.expiresIn);
  return d;
}

// Go's mime/multipart quoting of a form name or file name.
std::string escapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Turns a"b\c into a\"b\\c; a bare quote would end the quoted file name early in the part
    // header.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Closes the descriptor on every way out, thrown errors included. A copy of this struct would
// close the same descriptor twice, so UploadFile shares it through a shared_ptr.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A null reply leaves success false, so UploadFile treats it as a failed upload. Missing or null
// data is accepted and leaves the result fields empty.
FileUploadEnvelope parseUploadReply(std::string_view body) {
  const ordered_json j = jsonio::parse(body);
  FileUploadEnvelope e;
  if (j.is_null()) return e;
  if (!j.is_object()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into upload reply");
  cloudjson::readBool(j, "success", e.success);
  cloudjson::readText(j, "message", e.message);
  auto it = j.find("data");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object())
      throw Error(std::string("json: cannot unmarshal ") + it->type_name() + " into FileUploadResult");
    cloudjson::readText(*it, "fileId", e.data.fileId);
    cloudjson::readText(*it, "fileKey", e.data.fileKey);
    cloudjson::readText(*it, "fileName", e.data.fileName);
    cloudjson::readInt64(*it, "fileSize", e.data.fileSize);
    cloudjson::readText(*it, "mimeType", e.data.mimeType);
  }
  return e;
}

// A reply without data gives an info with an empty downloadUrl, not an exception, so the caller
// has to look at the field.
FileDownloadInfo parseDownloadURLReply(std::string_view body) { return downloadInfoFromJson(envelopeData(body)); }

// Null data, no files member and null files all mean an empty list; any other type in those places
// throws.
std::vector<FileDownloadInfo> parseTaskOutputFilesReply(std::string_view body) {
  const ordered_json data = envelopeData(body);
  std::vector<FileDownloadInfo> out;
  if (data.is_null()) return out;
  if (!data.is_object()) throw Error(std::string("json: cannot unmarshal ") + data.type_name() + " into output list");
  auto it = data.find("files");
  if (it == data.end() || it->is_null()) return out;
  if (!it->is_array()) throw Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field files");
  for (const auto& f : *it) out.push_back(downloadInfoFromJson(f));
  return out;
}

// The whole address goes first, then its query alone, since an error may quote only that part. In
// the other order the replaced query would keep the full address from matching. With url X?k=1,
// the text "X?k=1 refused, k=1" becomes "<download address> refused, <download address>".
std::string withoutAddress(std::string text, const std::string& url) {
  auto scrub = [&text](const std::string& secret) {
    // An empty search text matches at every position, so the loop below would insert markers
    // without end.
    if (secret.empty()) return;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "<download address>");
      // 18 is the length of "<download address>". Going on behind the marker matters for short
      // queries: one that is just "a" would otherwise be found again inside the marker forever.
      pos += 18;
    }
  };
  scrub(url);
  const size_t q = url.find('?');
  if (q != std::string::npos) scrub(url.substr(q + 1));
  return text;
}

// The clients are built from the member BaseURL, not the parameter, which has been moved from by
// then. This relies on BaseURL being declared before client_ in the class, as members are
// initialized in declaration order.
FileClient::FileClient(std::string baseURL, std::string token, const std::optional<APIEncryptionConfig>& encryption,
                       CloudClientOptions options)
    : BaseURL(std::move(baseURL)),
      token_(std::move(token)),
      client_(NewBackendHTTPClient(
          BaseURL, options.timeout.count() ? options.timeout : std::chrono::milliseconds(kTransferTimeout),
          encryption.value_or(APIEncryptionConfig{}), options.transport)),
      transferClient_(options.transport,
                      options.timeout.count() ? options.timeout : std::chrono::milliseconds(kTransferTimeout)) {
  logFile_ = NewDailyFileWriter(options.logDir, "file_client", 7);
  logger_ = std::make_shared<LineLogger>(logFile_, "[FILE_CLIENT] ");
}

FileClient::~FileClient() = default;

std::shared_ptr<FileClient> NewFileClient(const std::string& baseURL, const std::string& token,
                                          const std::optional<APIEncryptionConfig>& encryption,
                                          CloudClientOptions options) {
  return std::make_shared<FileClient>(baseURL, token, encryption, std::move(options));
}

void FileClient::SetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

// Returns a copy taken under the lock, so SetToken may run during a transfer; a call already under
// way keeps the bearer text it built at its start.
std::string FileClient::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

// A token of nothing but whitespace counts as missing. One that passes is returned as it is,
// without trimming.
std::string FileClient::requireToken() const {
  std::string t = token();
  if (t.find_first_not_of(" \t\r\n\v\f") == std::string::npos) throw Error(kNeedsSession);
  return t;
}

void FileClient::Close() {
  if (logFile_) logFile_->Close();
}

void FileClient::log(const char* level, const std::string& message) {
  if (!logger_) return;
  try {
    logger_->print(std::string("[") + level + "] " + message);
  } catch (const std::exception&) {
    // A log that cannot be written does not stop a transfer.
  }
}

FileUploadResult FileClient::UploadFile(const fs::path& localPath, const std::string& category,
                                        const std::string& taskId) {
  const std::string bearer = "Bearer " + requireToken();
  log("INFO", "Uploading file: " + localPath.string() + " (category: " + category + ", taskId: " + taskId + ")");

  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) throw Error("failed to open file: open " + localPath.string() + ": " + errnoMessage(errno));
  // Measured on the open descriptor rather than the path, so the size belongs to the file being
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) {
    throw Error("failed to stat file: stat " + localPath.string() + ": " + errnoMessage(errno));
  }
  const std::int64_t size = st.st_size;

  const std::string boundary = randomHex(30);
  const std::string fileName = localPath.filename().string();
  HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + "/files/upload";
  req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.headers.set("Authorization", bearer);
  // Writes the form as it is sent: the file part, then category, then taskId if there is one.
  // Everything needed is captured by value except the descriptor, which is shared and stays open
  // as long as the producer exists.
  req.bodyProducer = [file, size, boundary, fileName, category, taskId](BodyWriter& out) {
    auto send = [&out](const std::string& s) { return out.write(s.data(), s.size()); };
    if (!send("--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
              escapeQuotes(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n")) {
      return;
    }
    std::vector<char> buf(kBlock);
    std::int64_t sent = 0;
    while (sent < size) {
      // Never asks for more than the size measured at the start, so bytes appended during the
      // upload are left out. A file of 600000 bytes goes in blocks of 262144, 262144 and 75712 if
      // each read is filled.
      const size_t want = static_cast<size_t>(std::min<std::int64_t>(size - sent, kBlock));
      const ssize_t n = ::read(file->fd, buf.data(), want);
      if (n < 0) {
        // A signal interrupted the read before any data came; sent is unchanged, so the same block
        // is asked for again.
        if (errno == EINTR) continue;
        throw Error("read input file: " + errnoMessage(errno));
      }
      // A file that shrank under us must not go out as a complete form with a short file in it.
      if (n == 0) {
        throw Error("read input file: ended after " + std::to_string(sent) + " of " + std::to_string(size) + " bytes");
      }
      if (!out.write(buf.data(), static_cast<size_t>(n))) return;
      sent += n;
    }
    // The leading line break belongs to the boundary, not to the file, so the receiver gets the
    // file's exact bytes.
    std::string tail =
        "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\n" + category + "\r\n";
    if (!taskId.empty()) {
      tail += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"taskId\"\r\n\r\n" + taskId + "\r\n";
    }
    // The two dashes after the boundary mark the end of the form; without them the receiver would
    // wait for another part.
    tail += "--" + boundary + "--\r\n";
    send(tail);
  };

  log("DEBUG", "Uploading " + std::to_string(size) + " bytes to " + req.url);
  HttpResponse resp;
  try {
    resp = transferClient_.send(std::move(req));
  } catch (const std::exception& e) {
    throw wrap("upload request failed", e);
  }
  std::string body;
  try {
    // Read before the status is looked at, because the text is needed either way: as the result on
    // success, as the error detail otherwise. The limit comes to 16 MiB.
    body = resp.body.readAll(kErrorBodyLimit * 16);
  } catch (const std::exception& e) {
    throw wrap("upload request failed", e);
  }
  if (resp.status == 200 || resp.status == 201) {
    FileUploadEnvelope env;
    try {
      env = parseUploadReply(body);
    } catch (const std::exception& e) {
      throw wrap("failed to parse response", e);
    }
    // A good HTTP status is not enough; the reply itself must also report success, or its message
    // becomes the error.
    if (!env.success) throw Error("upload failed: " + env.message);
    log("INFO", "File uploaded successfully: fileId=" + env.data.fileId + ", fileKey=" + env.data.fileKey);
    return env.data;
  }
  throw Error("upload failed with HTTP " + std::to_string(resp.status) + ": " + body);
}

FileDownloadInfo FileClient::GetDownloadURL(const std::string& fileKey, std::int64_t expiresInSec) {
  const std::string bearer = "Bearer " + requireToken();
  log("INFO", "Getting download URL for: " + fileKey);
  HttpRequest req;
  req.url = BaseURL + "/files/" + pathEscape(fileKey) + "/download-url?expiresIn=" + std::to_string(expiresInSec);
  req.headers.set("Authorization", bearer);
  HttpResponse resp;
  std::string body;
  // Sending and reading share one try, so a connection lost halfway through the body is reported
  // like one that never opened.
  try {
    resp = client_.send(std::move(req));
    body = resp.body.readAll();
  } catch (const std::exception& e) {
    throw wrap("request failed", e);
  }
  if (resp.status != 200) throw Error("failed with HTTP " + std::to_string(resp.status) + ": " + body);
  try {
    return parseDownloadURLReply(body);
  } catch (const std::exception& e) {
    throw wrap("failed to parse response", e);
  }
}

// Expects a reply whose status has already been checked. Leaving by an exception before commit
// keeps whatever stood at the target.
void FileClient::saveBody(HttpResponse& resp, const fs::path& localPath) {
  std::unique_ptr<AtomicFileWriter> out;
  try {
    out = std::make_unique<AtomicFileWriter>(localPath, 0644);
  } catch (const std::exception& e) {
    throw wrap("failed to create local file", e);
  }
  std::int64_t written = 0;
  try {
    std::vector<char> buf(kBlock);
    for (;;) {
      const size_t n = resp.body.read(buf.data(), buf.size());
      if (n == 0) break;
      out->write(std::string_view(buf.data(), n));
      written += static_cast<std::int64_t>(n);
    }
    // A negative length means the reply declared none, and then the check is skipped. Otherwise it
    // must come before commit: with 1000 bytes declared and 990 received this throws "got 990 of
    // 1000 bytes" and the target is not replaced.
    const std::int64_t declared = resp.contentLength();
    if (declared >= 0 && declared != written) {
      throw Error("got " + std::to_string(written) + " of " + std::to_string(declared) + " bytes", ErrUnexpectedEOF);
    }
    out->commit();
  } catch (const std::exception& e) {
    throw wrap("failed to write file", e);
  }
  log("INFO", "Downloaded " + std::to_string(written) + " bytes to " + localPath.string());
}

void FileClient::DownloadFile(const std::string& fileKey, const fs::path& localPath) {
  const std::string bearer = "Bearer " + requireToken();
  log("INFO", "Downloading file " + fileKey + " to " + localPath.string() + " (via proxy)");
  std::error_code ec;
  // The folder is made before the request, so a path that cannot be created fails without any
  // transfer.
  if (localPath.has_parent_path()) {
    makeFolders(localPath.parent_path(), ec);
    if (ec) throw Error("failed to create directory: mkdir " + localPath.parent_path().string() + ": " + ec.message());
  }
  HttpRequest req;
  req.url = BaseURL + "/files/" + pathEscape(fileKey);
  req.headers.set("Authorization", bearer);
  HttpResponse resp;
  try {
    resp = transferClient_.send(std::move(req));
  } catch (const std::exception& e) {
    throw wrap("download request failed", e);
  }
  if (resp.status != 200) {
    std::string body;
    // The body only adds detail to the error; if it cannot be read, the message goes out with the
    // status alone.
    try {
      body = resp.body.readAll(kErrorBodyLimit);
    } catch (const std::exception&) {
      // The status says enough.
    }
    throw Error("proxy download failed with HTTP " + std::to_string(resp.status) + ": " + body);
  }
  saveBody(resp, localPath);
}

// Sends no Authorization header, since the address itself grants access and the session token
// stays out of the request. The log line names only the target for the same reason: the address
// works for whoever reads it.
void FileClient::DownloadFromURL(const std::string& url, const fs::path& localPath) {
  log("INFO", "Downloading from URL to " + localPath.string());
  std::error_code ec;
  if (localPath.has_parent_path()) {
    makeFolders(localPath.parent_path(), ec);
    if (ec) throw Error("failed to create directory: mkdir " + localPath.parent_path().string() + ": " + ec.message());
  }
  HttpRequest req;
  req.url = url;
  HttpResponse resp;
  try {
    resp = transferClient_.send(std::move(req));
  } catch (const std::exception& e) {
    throw wrapText("download request failed: " + withoutAddress(e.what(), url), e);
  }
  // Unlike in DownloadFile, the reply's body is left out of the message, so no text from that
  // server gets past the scrubbing.
  if (resp.status != 200) throw Error("download failed with HTTP " + std::to_string(resp.status));
  try {
    saveBody(resp, localPath);
  } catch (const std::exception& e) {
    throw wrapText(withoutAddress(e.what(), url), e);
  }
}

// Returns file keys mapped to local paths for the files that arrived; a key missing from the map
// is how the caller learns of a failure. Two entries with the same file name share one target, so
// the later download replaces the earlier and both keys point to it.
std::map<std::string, std::string> FileClient::DownloadFiles(const std::vector<FileDownloadInfo>& files,
                                                             const fs::path& folder) {
  log("INFO", "Downloading " + std::to_string(files.size()) + " files to " + folder.string());
  std::map<std::string, std::string> out;
  for (const auto& f : files) {
    // Drops any folders the reply put in the name, so "a/b.wav" is saved as b.wav. What remains
    // can still be unusable, for example empty for "a/", hence the check below.
    const std::string name = fs::path(f.fileName).filename().string();
    // Inside the loop, so one bad name or broken download does not stop the files after it.
    try {
      if (!isPlainFileName(name)) throw Error("file name " + f.fileName + " names no file in the folder");
      const fs::path target = folder / name;
      DownloadFromURL(f.downloadUrl, target);
      out[f.fileKey] = target.string();
    } catch (const std::exception& e) {
      log("ERROR", "Failed to download " + f.fileKey + ": " + e.what());
    }
  }
  return out;
}

// Fetches the list only, and its entries have the form DownloadFiles takes. An empty result means
// the reply named no files; a refused request throws instead.
std::vector<FileDownloadInfo> FileClient::GetTaskOutputFiles(const std::string& remoteTaskId) {
  const std::string bearer = "Bearer " + requireToken();
  log("INFO", "Getting output files for task: " + remoteTaskId);
  HttpRequest req;
  req.url = BaseURL + "/tasks/" + remoteTaskId + "/download-urls";
  req.headers.set("Authorization", bearer);
  HttpResponse resp;
  std::string body;
  try {
    resp = client_.send(std::move(req));
    body = resp.body.readAll();
  } catch (const std::exception& e) {
    throw wrap("request failed", e);
  }
  if (resp.status != 200) throw Error("failed with HTTP " + std::to_string(resp.status) + ": " + body);
  try {
    return parseTaskOutputFilesReply(body);
  } catch (const std::exception& e) {
    throw wrap("failed to parse response", e);
  }
}

}  // namespace tarvio
