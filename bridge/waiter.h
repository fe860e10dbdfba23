// A thread that waits on several connections at once (WsWait): it announces itself on each
// connection's queue, checks them again, and only then sleeps on a wake-up of its own. A queue that
// has nobody announced makes no system call to wake anyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace wsbridge {

class Waiter {
  public:
    using Clock = std::chrono::steady_clock;

    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Called by a queue, under its queueLock, with the waiter announced there: the waiter cannot
    // leave (it must take that lock to withdraw) while this runs.
    void wake() {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            woken_ = true;
        }
        woken_condition_.notify_one();
    }

    // Sleeps until woken (since the last sleep) or the deadline (none: no time limit). Returns
    // false when the deadline passed without a wake-up.
    bool sleep(std::optional<Clock::time_point> deadline) {
        std::unique_lock<std::mutex> lock(lock_);
        const auto woken = [&] { return woken_; };
        if (deadline) {
            if (!woken_condition_.wait_until(lock, *deadline, woken)) return false;
        } else {
            woken_condition_.wait(lock, woken);
        }
        woken_ = false;
        return true;
    }

  private:
    std::mutex lock_;
    std::condition_variable woken_condition_;
    bool woken_ = false;
};

}  // namespace wsbridge
