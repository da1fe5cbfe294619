#pragma once

#include <atomic>
#include <thread>

namespace soilstep {

/// Marks one model as solving. A model keeps the working values of an increment in itself, so
/// a second solve that starts before the first has ended (from another thread, or from one of
/// the model's own methods) would silently mix two increments; it is refused instead. Entry
/// points that read or change the model check the flag too, so that no caller sees or writes
/// values that a solve is still working on.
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

  /// Throws std::runtime_error naming `operation` while another thread solves the model. The
  /// solving thread itself may read (a model's own method looking at its model).
  void check_read(const char* operation) const {
    if (busy_.load(std::memory_order_acquire)) refuse(operation, false);
  }
  /// Throws std::runtime_error naming `operation` while the model solves, on another thread or
  /// on this one (a model's own method changing its model during the solve).
  void check_write(const char* operation) const {
    if (busy_.load(std::memory_order_acquire)) refuse(operation, true);
  }

 private:
  // Returns for a read on the solving thread; throws otherwise.
  void refuse(const char* operation, bool write) const;

  std::atomic<bool> busy_{false};
  std::atomic<std::thread::id> owner_{};
};

}  // namespace soilstep
