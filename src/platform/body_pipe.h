#pragma once
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http_client.h"

namespace tarvio {

// A request body of open length: the producer runs on a thread this object starts at construction
// and joins when it is closed or destroyed, writing into an unbuffered pipe (each write waits until
// the reader has taken its bytes, as Go's io.Pipe does). Closing the reading end makes the
// producer's next write (and one in progress) return false, so it ends.
class ProducerBody : public BodySource {
 public:
  // onReady, when given, is called from the producer's thread whenever bytes or the end become
  // ready to read (for a reader that polls, such as a transfer waiting on its sockets).
  explicit ProducerBody(BodyProducer producer, std::function<void()> onReady = {});
  ~ProducerBody() override;

  // Blocks until bytes or the end are ready; 0 at the end; throws the producer's error.
  std::size_t read(char* buf, std::size_t n) override;
  // Without waiting: nullopt while nothing is ready, else as read.
  std::optional<std::size_t> poll(char* buf, std::size_t n);
  bool ready();
  // Closes the reading end and joins the producer.
  void close() noexcept override;

 private:
  class Writer;
  void finish(std::exception_ptr error);
  std::size_t take(char* buf, std::size_t n);

  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  std::size_t left_ = 0;
  bool writerDone_ = false;
  std::exception_ptr error_;
  bool readerClosed_ = false;
  std::function<void()> onReady_;
  std::thread thread_;
};

}  // namespace tarvio
