#include "hxutil/http/internal/handler_pool.h"

#include <system_error>

namespace hxutil::http_detail {

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void HandlerPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (waiting_ > wakeups_) {
    wakeups_++;
    lock.unlock();
    cv_.notify_one();
    return;
  }
  if (threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to spare: the job waits for a running one.
      if (threads_.empty()) throw;
    }
  }
  // Otherwise every thread is busy, and the first one free takes it.
}

void HandlerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      waiting_++;
      cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      waiting_--;
      if (wakeups_ > 0) wakeups_--;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace hxutil::http_detail
