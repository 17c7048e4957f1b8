// A fixed pool of named worker threads running submitted jobs in order of
// submission, each job's result or error handed back through its future.
// Shutting down stops new work without waiting; queued jobs still run, and
// the threads are joined when the pool is destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "edge/core/errors.h"

namespace edge {

class WorkerPool {
 public:
  // Threads named "<prefix>_0", "<prefix>_1", ...
  WorkerPool(std::string prefix, int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Throws RuntimeError "cannot schedule new futures after shutdown" once the
  // pool is shut.
  template <class F>
  std::shared_future<std::invoke_result_t<F>> submit(F job) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::shared_future<R> result = task->get_future().share();
    enqueue([task] { (*task)(); });
    return result;
  }
  // Takes no more work; returns at once.
  void shutdown();
  const std::string& prefix() const { return _prefix; }

 private:
  void enqueue(std::function<void()> job);
  void run(const std::string& name);

  std::string _prefix;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _queue;
  bool _shut = false;
  std::vector<std::thread> _threads;
};

}  // namespace edge
