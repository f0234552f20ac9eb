/*
 * Finds inconsistent spin lock ordering by searching the graph for a path back before adding an
 * edge to it. An acquisition numbers the locks involved and goes through the held locks in turn;
 * an order not seen before either becomes an edge or ends the call with a report. The search and
 * the report read the maps under the mutex that the public methods take. Forgetting an address
 * range removes its locks from both maps, so each lock left in an edge still has its serial.
 */
#include "platform/kernel/lock_order.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <sstream>

#include "platform/kernel/machine.h"

namespace platform {

std::string LockOrder::Acquire(const std::vector<const void*>& held, const void* lock,
                               const std::string& thread) {
  MutexLock guard(mutex_);
  for (const void* before : held) {
    for (const void* l : {before, lock}) {
      if (serial_.try_emplace(l, nextSerial_ + 1).second) ++nextSerial_;
    }
    auto& next = after_[before];
    if (next.count(lock) != 0) continue;  // an order seen before
    // If A then B is recorded and a thread holding B takes A, the search runs from A to B and
    // finds that edge, which proves the opposite order.
    auto path = PathLocked(lock, before);
    if (!path.empty()) {
      std::ostringstream out;
      out << "spin lock order inversion: thread " << thread << " takes spin lock "
          << Describe(lock) << " while holding spin lock " << Describe(before)
          << ", but the opposite order was seen before:\n";
      for (const auto& [first, second] : path) {
        out << "  " << DescribeLocked(first, second) << "\n";
      }
      out << "  now: " << Describe(before) << " then " << Describe(lock) << " in thread "
          << thread << "\n";
      out << "two threads taking these locks at once spin for ever";
      // The inverted edge is not stored, so the same inversion is reported again if it recurs
      // while the old path exists.
      return out.str();
    }
    next.emplace(lock, Edge{thread});
    empty_.store(false, std::memory_order_relaxed);
  }
  return {};
}

std::vector<std::pair<const void*, const void*>> LockOrder::PathLocked(const void* from,
                                                                       const void* to) const {
  // Breadth first, the locks after each one in serial order: the shortest path, and among
  // the shortest the one through the locks seen first.
  std::map<const void*, const void*> cameFrom;
  std::deque<const void*> queue{from};
  // cameFrom is both the visited set and the back links from which the path is rebuilt.
  cameFrom.emplace(from, nullptr);
  while (!queue.empty()) {
    const void* at = queue.front();
    queue.pop_front();
    if (at == to) {
      std::vector<std::pair<const void*, const void*>> path;
      for (const void* step = to; step != from; step = cameFrom.at(step)) {
        path.insert(path.begin(), {cameFrom.at(step), step});
      }
      return path;
    }
    auto it = after_.find(at);
    if (it == after_.end()) continue;
    std::vector<std::pair<std::uint64_t, const void*>> nexts;
    for (const auto& [next, edge] : it->second) nexts.emplace_back(serial_.at(next), next);
    std::sort(nexts.begin(), nexts.end());
    for (const auto& [serial, next] : nexts) {
      if (cameFrom.emplace(next, at).second) queue.push_back(next);
    }
  }
  return {};
}

std::string LockOrder::DescribeLocked(const void* first, const void* second) const {
  const Edge& edge = after_.at(first).at(second);
  return Describe(first) + " then " + Describe(second) + " in thread " + edge.thread;
}

void LockOrder::Forget(const void* begin, const void* end) {
  if (empty_.load(std::memory_order_relaxed)) return;
  // std::less orders unrelated pointers consistently, which the built-in < does not guarantee.
  std::less<const void*> before;
  auto inside = [&](const void* p) { return !before(p, begin) && before(p, end); };
  MutexLock guard(mutex_);
  std::erase_if(serial_, [&](const auto& entry) { return inside(entry.first); });
  for (auto it = after_.begin(); it != after_.end();) {
    if (inside(it->first)) {
      it = after_.erase(it);
      continue;
    }
    // Edges into the range must go too, or PathLocked would look up a serial that was just erased.
    std::erase_if(it->second, [&](const auto& entry) { return inside(entry.first); });
    it = it->second.empty() ? after_.erase(it) : std::next(it);
  }
}

std::size_t LockOrder::Edges() const {
  MutexLock guard(mutex_);
  std::size_t n = 0;
  for (const auto& [lock, next] : after_) n += next.size();
  return n;
}

}  // namespace platform
