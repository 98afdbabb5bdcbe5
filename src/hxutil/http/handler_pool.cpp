#include "hxutil/http/internal/handler_pool.h"

#include <algorithm>
#include <system_error>

namespace hxutil::http_detail {

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Waiter* w : waiting_) w->cv.notify_one();
  }
  for (auto& t : threads_) t.join();
}

void HandlerPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (!waiting_.empty()) {
    // The thread that waited last: its stack is the warmest.
    Waiter* w = waiting_.back();
    waiting_.pop_back();
    w->job = std::move(job);
    // Under the lock: once it is released the waiter may wake, return and
    // take its condition variable with it.
    w->cv.notify_one();
    return;
  }
  // Queued first: a thread that cannot be made loses nothing.
  jobs_.push_back(std::move(job));
  if (threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to spare: the job waits for a running one.
      if (threads_.empty()) throw;
    }
  }
}

void HandlerPool::work() {
  std::function<void()> job;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else {
      if (stopping_) return;
      Waiter me;
      waiting_.push_back(&me);
      me.cv.wait(lock, [&] { return me.job != nullptr || stopping_; });
      if (!me.job) {
        std::erase(waiting_, &me);
        return;
      }
      job = std::move(me.job);
    }
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace hxutil::http_detail
