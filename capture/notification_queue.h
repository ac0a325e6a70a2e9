// A thread-safe queue of buffer-done notifications for consumers without a GUI event loop: the
// command-line meter, the tests and the benchmarks wait on it in a plain loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "audio_source.h"

namespace timbralon {

class NotificationQueue final : public NotificationSink {
public:
    NotificationQueue();

    // Any thread. Appends without allocating while fewer than 64 notifications wait.
    void Post(const BufferDone& done) override;

    // The oldest notification, waiting up to `timeout` for one; nothing when the time ran out.
    std::optional<BufferDone> WaitFor(std::chrono::steady_clock::duration timeout);

    // The oldest notification, if any, without waiting.
    std::optional<BufferDone> TryTake();

    std::size_t Pending() const;

private:
    std::optional<BufferDone> TakeLocked();

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<BufferDone> slots_;  // circular, grows only when full
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace timbralon
