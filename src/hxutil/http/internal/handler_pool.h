// Inside the HTTP server: the threads that run handlers. A request takes one
// only once its head has arrived; threads are made as requests need them,
// up to a bound, and kept.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hxutil::http_detail {

class HandlerPool {
 public:
  explicit HandlerPool(size_t maxThreads) : max_(maxThreads) {}
  ~HandlerPool();  // runs what is queued, then joins
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;  // threads waiting for a job
  size_t wakeups_ = 0;  // of those, woken for one already
  bool stopping_ = false;
};

}  // namespace hxutil::http_detail
