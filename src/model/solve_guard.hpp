#pragma once

#include <atomic>
#include <thread>

namespace soilstep {

/// Marks one model as solving. A model keeps the working values of an increment in itself, so
/// a second solve that starts before the first has ended (from another thread, or from one of
/// the model's own methods) would silently mix two increments; it is refused instead.
class SolveFlag {
 public:
  /// Holds the flag for the lifetime of a solve; throws std::runtime_error if it is taken.
  class Guard {
   public:
    explicit Guard(SolveFlag& flag);
    ~Guard() {
      flag_.owner_.store(std::thread::id{}, std::memory_order_relaxed);
      flag_.busy_.store(false, std::memory_order_release);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SolveFlag& flag_;
  };

 private:
  std::atomic<bool> busy_{false};
  std::atomic<std::thread::id> owner_{};
};

}  // namespace soilstep
