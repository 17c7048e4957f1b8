// A small pool of named worker threads for inference tasks ("hand-inf",
// "face-inf", "rtmw-hand", ...). Workers start with the first task. `shutdown`
// refuses new tasks without waiting for the one in progress; queued tasks are
// dropped or still run, as the owner asks; `wait_idle` tells whether every
// task has ended, so an owner knows when the objects its tasks use are free.
#pragma once

#include <chrono>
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
  // Threads are named "<prefix>_0", "<prefix>_1", ...
  WorkerPool(std::string prefix, int workers);
  // Shuts the pool and joins its workers (a task in progress ends first).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn` and returns its future. RuntimeError "cannot schedule new
  // futures after shutdown" once the pool is shut.
  template <typename F>
  std::future<std::invoke_result_t<F>> submit(F&& fn) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  // What `shutdown` does with tasks still queued.
  enum class Queued {
    drop,  // their futures report a broken promise
    run,   // the workers finish them before they end
  };
  // No new tasks; returns at once.
  void shutdown(Queued queued = Queued::drop);
  // True when no task is queued or running, waiting up to `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout);
  const std::string& prefix() const { return _prefix; }

 private:
  void enqueue(std::function<void()> job);
  void run(int index);

  std::string _prefix;
  int _size;
  std::mutex _mutex;
  std::condition_variable _work_cv;
  std::condition_variable _idle_cv;
  std::deque<std::function<void()>> _queue;
  int _busy = 0;
  bool _shut = false;
  std::vector<std::thread> _threads;
};

}  // namespace edge
