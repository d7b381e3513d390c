#pragma once
// Moves files between this computer and the backend's file store for the remote AI client:
// streamed multipart uploads, downloads by file key or by a time-limited address, and the two
// metadata calls (a key's download address, a task's output list).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_encryption.h"
#include "platform/http_client.h"

namespace tarvio {

class DailyFileWriter;
class LineLogger;

struct FileUploadResult {
  std::string fileId;
  std::string fileKey;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::string mimeType;
};

struct FileDownloadInfo {
  std::string fileKey;
  std::string fileName;
  std::string downloadUrl;
  std::int64_t expiresIn = 0;
};

// Reply decoders (the bodies the backend sends); throw tarvio::Error on malformed text.
struct FileUploadEnvelope {
  bool success = false;
  FileUploadResult data;
  std::string message;
};
FileUploadEnvelope parseUploadReply(std::string_view body);
FileDownloadInfo parseDownloadURLReply(std::string_view body);
std::vector<FileDownloadInfo> parseTaskOutputFilesReply(std::string_view body);

// What differs between the product and a test: where the logs go and the transport under both
// clients.
struct CloudClientOptions {
  std::filesystem::path logDir = "./logs";
  std::shared_ptr<Transport> transport;  // null: the default transport
  std::chrono::milliseconds timeout{0};  // zero: the product's limit of the client
};

// The text every authenticated call fails with when no session token is set.
inline constexpr const char* kNeedsSession = "remote file transfer requires an authenticated session";

class FileClient {
 public:
  FileClient(std::string baseURL, std::string token, const std::optional<APIEncryptionConfig>& encryption,
             CloudClientOptions options = {});
  ~FileClient();

  const std::string BaseURL;

  void SetToken(const std::string& token);
  void Close();

  FileUploadResult UploadFile(const std::filesystem::path& localPath, const std::string& category,
                              const std::string& taskId);
  FileDownloadInfo GetDownloadURL(const std::string& fileKey, std::int64_t expiresInSec);
  // The file arrives beside the target and replaces it only when whole: a broken download leaves
  // what was there before.
  void DownloadFile(const std::string& fileKey, const std::filesystem::path& localPath);
  void DownloadFromURL(const std::string& url, const std::filesystem::path& localPath);
  std::map<std::string, std::string> DownloadFiles(const std::vector<FileDownloadInfo>& files,
                                                   const std::filesystem::path& folder);
  std::vector<FileDownloadInfo> GetTaskOutputFiles(const std::string& remoteTaskId);

 private:
  std::string token() const;
  // The token, or kNeedsSession before any log line or request.
  std::string requireToken() const;
  void log(const char* level, const std::string& message);
  // Streams a 200 reply into a temporary file beside the target and renames it into place.
  void saveBody(HttpResponse& resp, const std::filesystem::path& localPath);

  mutable std::mutex mu_;
  std::string token_;
  HttpClient client_;
  HttpClient transferClient_;
  std::shared_ptr<DailyFileWriter> logFile_;
  std::shared_ptr<LineLogger> logger_;
};

std::shared_ptr<FileClient> NewFileClient(const std::string& baseURL, const std::string& token,
                                          const std::optional<APIEncryptionConfig>& encryption = std::nullopt,
                                          CloudClientOptions options = {});

// The error text of a request to a download address, with the address (which grants access to the
// file to whoever holds it) taken out.
std::string withoutAddress(std::string text, const std::string& url);

}  // namespace tarvio
