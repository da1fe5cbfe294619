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
  /// Holds the flag for the lifetime of a solve; throws std::runtime_error if it is taken. Inside
  /// a Hold of the same thread it marks the solve only (the Hold keeps the flag).
  class Guard {
   public:
    explicit Guard(SolveFlag& flag);
    ~Guard() {
      if (nested_) {
        flag_.solving_ = false;
        return;
      }
      flag_.release();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SolveFlag& flag_;
    bool nested_ = false;
  };

  /// Holds the flag for a caller that sets the model, solves it and reads it back several times
  /// over (the points of a Python model), so that no other thread reads or changes the model
  /// between those calls. The solves within take the flag as a Guard does and are refused
  /// re-entry as always; the holder's own calls between them may change the model. Throws
  /// std::runtime_error naming `operation` if the flag is taken.
  class Hold {
   public:
    Hold(SolveFlag& flag, const char* operation);
    ~Hold() {
      flag_.held_ = false;
      flag_.release();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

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
  // Takes the flag for this thread; false where it is taken already.
  bool take() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void release() {
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_release);
  }
  bool owned_here() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // Returns for a read on the solving thread, or a change by a Hold's own thread between its
  // solves; throws otherwise.
  void refuse(const char* operation, bool write) const;

  std::atomic<bool> busy_{false};
  std::atomic<std::thread::id> owner_{};
  // Read and written only by the thread that owns the flag.
  bool held_ = false;     // taken by a Hold
  bool solving_ = false;  // a Guard runs inside the Hold
};

}  // namespace soilstep
