/*
 * Runs queued jobs in arrival order on threads that are started on demand. Jobs enter through
 * `enqueue` and workers take them in `run`, with one mutex guarding the queue, the busy count and
 * the shut flag. One condition variable wakes workers for a job or a shutdown; the other wakes
 * `wait_idle` when a job ends or the pool is shut.
 */
#include "edge/core/worker_pool.h"

#include "edge/core/named_thread.h"

namespace edge {

WorkerPool::WorkerPool(std::string prefix, int workers)
    : _prefix(std::move(prefix)), _size(workers) {}

WorkerPool::~WorkerPool() {
  // A pool shut earlier keeps the owner's choice for its queued tasks.
  bool shut;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    shut = _shut;
  }
  if (!shut) shutdown();
  for (std::thread& t : _threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_shut) throw RuntimeError("cannot schedule new futures after shutdown");
    _queue.push_back(std::move(job));
    // A thread is added only when queued and running jobs outnumber the threads. With one idle
    // worker and one new job, 1 + 0 > 1 is false and that worker takes it.
    if (static_cast<int>(_threads.size()) < _size &&
        static_cast<int>(_queue.size()) + _busy > static_cast<int>(_threads.size())) {
      const int index = static_cast<int>(_threads.size());
      _threads.push_back(
          start_named_thread(_prefix + "_" + std::to_string(index), [this, index] { run(index); }));
    }
  }
  _work_cv.notify_one();
}

void WorkerPool::shutdown(Queued queued) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _shut = true;
    if (queued == Queued::drop) dropped.swap(_queue);
  }
  _work_cv.notify_all();
  _idle_cv.notify_all();
  // The dropped packaged tasks die here, outside the lock: their futures
  // report a broken promise.
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _idle_cv.wait_for(lock, timeout, [this] { return _busy == 0 && _queue.empty(); });
}

void WorkerPool::run(int /*index*/) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _work_cv.wait(lock, [this] { return _shut || !_queue.empty(); });
      // An empty queue gets past the wait only when the pool is shut, so jobs left by
      // `Queued::run` are finished first.
      if (_queue.empty()) return;
      job = std::move(_queue.front());
      _queue.pop_front();
      // Counted under the lock that covers the pop; otherwise `wait_idle` could see an empty queue
      // and no busy worker while this job is about to start.
      ++_busy;
    }
    job();  // a packaged task keeps its exception for the future
    {
      std::lock_guard<std::mutex> lock(_mutex);
      --_busy;
    }
    _idle_cv.notify_all();
  }
}

}  // namespace edge
