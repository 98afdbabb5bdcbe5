// Inside the HTTP server: the threads that run handlers. A request takes one
// only once its head has arrived; threads are made as requests need them,
// up to a bound, and kept. A job goes straight to a waiting thread when
// there is one, so no wake-up is lost to a thread that is busy.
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
  // A thread waiting for a job, handed one directly.
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> job;
  };

  void work();

  const size_t max_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // when every thread is busy
  std::vector<Waiter*> waiting_;            // the last one came last
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace hxutil::http_detail
