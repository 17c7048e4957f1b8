/*
 * The constructor starts the threads, and they all take work from one queue guarded by _mutex.
 * enqueue adds a job and wakes one worker, run takes jobs from the front, and the destructor shuts
 * the pool before joining, as a waiting worker would otherwise never return.
 */
#include "edge/gpu/worker_pool.h"

#ifdef __linux__
#include <pthread.h>
#endif

#include "edge/core/logging.h"

namespace edge {

WorkerPool::WorkerPool(std::string prefix, int workers) : _prefix(std::move(prefix)) {
  for (int i = 0; i < workers; ++i) {
    const std::string name = _prefix + "_" + std::to_string(i);
    _threads.emplace_back([this, name] { run(name); });
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
  for (std::thread& t : _threads) t.join();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(_mutex);
    _shut = true;
  }
  _wake.notify_all();
}

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(_mutex);
    if (_shut) throw RuntimeError("cannot schedule new futures after shutdown");
    _queue.push_back(std::move(job));
  }
  _wake.notify_one();
}

void WorkerPool::run(const std::string& name) {
#ifdef __linux__
  // Linux refuses a thread name longer than 15 characters, so the name is cut to fit.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
  try {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _shut || !_queue.empty(); });
        // Empty here means the wait ended on _shut; jobs queued before the shutdown are still
        // taken first.
        if (_queue.empty()) return;
        job = std::move(_queue.front());
        _queue.pop_front();
      }
      // A job's own error goes to its future.
      job();
    }
  } catch (const std::exception& e) {
    get_logger("edge.worker_pool")->error("THREAD DIED: {}\n{}", name, e.what());
  }
}

}  // namespace edge
