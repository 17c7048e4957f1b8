// The one hand-off of a whole immutable record between threads: the writer
// publishes a new record, readers take whichever record is current and keep
// it as long as they need. A pointer swapped under a short lock (libstdc++
// 12's atomic<shared_ptr> releases its internal lock with relaxed order after
// a load, which ThreadSanitizer rightly reports as a race).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace edge {

template <typename T>
class SnapshotCell {
 public:
  using Ptr = std::shared_ptr<const T>;

  SnapshotCell() = default;
  explicit SnapshotCell(Ptr initial) : _value(std::move(initial)) {}
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  // The current record (empty when none was published).
  Ptr load() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _value;
  }
  // Publishes `next`; the previous record lives on in its readers' hands.
  void store(Ptr next) {
    std::lock_guard<std::mutex> lock(_mutex);
    _value.swap(next);
  }
  // Publishes `next` and returns the record it replaced: with an empty
  // `next`, a one-slot take (each record is taken by one reader only).
  Ptr exchange(Ptr next) {
    std::lock_guard<std::mutex> lock(_mutex);
    _value.swap(next);
    return next;
  }
  // Builds the record in place and publishes it.
  template <typename... Args>
  void emplace(Args&&... args) {
    store(std::make_shared<const T>(std::forward<Args>(args)...));
  }

 private:
  mutable std::mutex _mutex;
  Ptr _value;
};

}  // namespace edge
