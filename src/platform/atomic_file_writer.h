#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarvio {

// Writes a file through a temporary file in the target's folder that is flushed to disk and
// renamed over the target on commit(), so readers only ever see the old file or the whole new
// one. Destroying the writer without commit() removes the temporary file. Temporaries a killed
// earlier process left in the folder go before the first one (jsonio::createTemporary). Errors throw
// tarvio::Error with the system's reason ("open: permission denied" style, no path).
class AtomicFileWriter {
 public:
  // Creates the temporary file; the target's folder must exist.
  AtomicFileWriter(std::filesystem::path target, unsigned mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view bytes);
  // Sets the mode, flushes to disk and renames over the target.
  void commit();

 private:
  void abandon() noexcept;
  std::filesystem::path target_;
  std::string tmp_;
  unsigned mode_;
  int fd_ = -1;
};

// For a file another program writes (FFmpeg): `produce` writes the path it is handed, a new file
// beside the target named ".<name>.tmp-XXXXXX<extension>" (the target's extension, ".mp4" when it
// has none, so the program picks the same format). On success the file gets the mode a new file
// gets and is renamed over the target: whatever the target is (a symbolic link included) is
// replaced, never written through. On failure the file is removed and the error passed on.
void replaceFileWith(const std::filesystem::path& target, const std::function<void(const std::string& tmp)>& produce);

}  // namespace tarvio
