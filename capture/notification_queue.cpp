/*
 * Stores BufferDone notifications in a circular array under a mutex, in the order they were
 * posted, and wakes one waiter per post through a condition variable. Takers remove notifications
 * from the head.
 */
#include "notification_queue.h"

namespace timbralon {

namespace {

// A device has at most four buffers out, so a few devices' worth of late notifications fit.
constexpr std::size_t kInitialSlots = 64;

}  // namespace

NotificationQueue::NotificationQueue() : slots_(kInitialSlots) {}

void NotificationQueue::Post(const BufferDone& done) {
    {
        std::lock_guard lock(mutex_);
        if (count_ == slots_.size()) {
            std::vector<BufferDone> grown(slots_.size() * 2);
            // Growing copies the waiting items, starting from head_, to the front of an array
            // twice the size, so their order is kept. For example, 64 slots with head_ at 10
            // become items 10 to 63 and then 0 to 9 in slots 0 to 63 of 128.
            for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
            slots_ = std::move(grown);
            head_ = 0;
        }
        slots_[(head_ + count_) % slots_.size()] = done;
        ++count_;
    }
    // Notifying after the lock is released lets the woken waiter take the lock without blocking on
    // it.
    posted_.notify_one();
}

std::optional<BufferDone> NotificationQueue::TakeLocked() {
    if (count_ == 0) return std::nullopt;
    const BufferDone done = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return done;
}

std::optional<BufferDone> NotificationQueue::WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and posts that came before the wait began; after a
    // timeout with count_ still 0, TakeLocked returns nothing.
    posted_.wait_for(lock, timeout, [this] { return count_ > 0; });
    return TakeLocked();
}

std::optional<BufferDone> NotificationQueue::TryTake() {
    std::lock_guard lock(mutex_);
    return TakeLocked();
}

std::size_t NotificationQueue::Pending() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace timbralon
