/*
 * Passes a producer thread's bytes to a reader without a buffer of its own: a write publishes a
 * pointer to the caller's memory and sleeps until the reader has copied it all or closed. One
 * mutex guards the pending bytes and both end flags, and one condition variable wakes either side.
 */
#include "platform/body_pipe.h"

#include <algorithm>
#include <cstring>

namespace tarvio {

class ProducerBody::Writer : public BodyWriter {
 public:
  explicit Writer(ProducerBody& body) : body_(body) {}
  bool write(const char* data, std::size_t n) override {
    if (n == 0) return true;
    std::unique_lock lock(body_.mu_);
    if (body_.readerClosed_) return false;
    body_.data_ = data;
    body_.left_ = n;
    if (body_.onReady_) {
      // Released because the callback may call poll or ready, which lock mu_. The reader may have
      // drained or closed by the time it is retaken; the wait's predicate covers both.
      lock.unlock();
      body_.onReady_();
      lock.lock();
    }
    body_.cv_.notify_all();
    body_.cv_.wait(lock, [&] { return body_.left_ == 0 || body_.readerClosed_; });
    const bool taken = body_.left_ == 0;
    body_.data_ = nullptr;
    body_.left_ = 0;
    return taken;
  }

 private:
  ProducerBody& body_;
};

ProducerBody::ProducerBody(BodyProducer producer, std::function<void()> onReady) : onReady_(std::move(onReady)) {
  thread_ = std::thread([this, producer = std::move(producer)] {
    Writer writer(*this);
    try {
      if (producer) producer(writer);
      finish(nullptr);
    } catch (...) {
      finish(std::current_exception());
    }
  });
}

ProducerBody::~ProducerBody() { close(); }

void ProducerBody::finish(std::exception_ptr error) {
  {
    std::lock_guard lock(mu_);
    writerDone_ = true;
    error_ = std::move(error);
  }
  cv_.notify_all();
  if (onReady_) onReady_();
}

// Needs mu_ held. With 10 bytes pending and n = 4, it copies 4 and leaves 6; only the take that
// reaches 0 wakes the writer.
std::size_t ProducerBody::take(char* buf, std::size_t n) {
  std::size_t k = std::min(n, left_);
  std::memcpy(buf, data_, k);
  data_ += k;
  left_ -= k;
  if (left_ == 0) cv_.notify_all();
  return k;
}

std::size_t ProducerBody::read(char* buf, std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return left_ > 0 || writerDone_ || readerClosed_; });
  if (readerClosed_) throw Error("io: read/write on closed pipe");
  if (left_ > 0) return take(buf, n);
  if (error_) std::rethrow_exception(error_);
  return 0;
}

std::optional<std::size_t> ProducerBody::poll(char* buf, std::size_t n) {
  std::lock_guard lock(mu_);
  if (readerClosed_) throw Error("io: read/write on closed pipe");
  if (left_ > 0) return take(buf, n);
  if (writerDone_) {
    if (error_) std::rethrow_exception(error_);
    return 0;
  }
  return std::nullopt;
}

bool ProducerBody::ready() {
  std::lock_guard lock(mu_);
  return left_ > 0 || writerDone_;
}

void ProducerBody::close() noexcept {
  {
    std::lock_guard lock(mu_);
    readerClosed_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, hence the id check; after a join, joinable is false, so the
  // destructor may follow an explicit close.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tarvio
