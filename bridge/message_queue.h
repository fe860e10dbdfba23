// The queue of received messages between one connection's worker and the host's readers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/waiter.h"

namespace wsbridge {

// An allocator whose default construction leaves bytes as they are: a message grows to make room
// for the next receive without zero-filling it, so each received byte is written once, by the
// receive itself.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    UninitialisedAllocator() = default;
    template <typename U>
    explicit UninitialisedAllocator(const UninitialisedAllocator<U>& /*other*/) noexcept {}
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using Message = std::vector<char, UninitialisedAllocator<char>>;  // raw bytes; may hold 0 bytes

// The numbers WsNextType reports.
enum class MessageType : std::uint8_t { Text = 1, Binary = 2 };

// The queue keeps the storage of read messages up to this size (at most this many of them) for
// later messages up to this size, which the worker copies in under queueLock: small messages cost
// no allocation, and a copy this small takes less time than one. Larger messages move in with
// their own storage, which the host frees once it has read them.
inline constexpr std::size_t recycledMessageSize = 4096;
inline constexpr std::size_t recycledMessageCount = 1024;
// The storage of larger messages read goes back to the worker to receive later messages into:
// fresh storage costs a page fault and a zero-filled page per 4 KiB written, and freeing it unmaps
// it again. A few are kept, since a worker that runs ahead of a waking host completes several
// messages before the host hands one back; at most this many bytes in all, so that a connection
// that once received a huge message does not keep it.
inline constexpr std::size_t recycledLargeStorageCount = 8;
inline constexpr std::size_t recycledLargeStorageBytes = std::size_t{8} << 20;

// The line size of the x86-64 processors this library runs on (std::hardware_destructive_
// interference_size is not stable across compilers' versions).
inline constexpr std::size_t cacheLineSize = 64;

// Two sides: the worker's, guarded by the connection's queueLock (which also guards the status
// text and the close status, so that queueing a message and looking for waiters take one lock),
// and the host's, a batch taken over from the worker's side in one exchange and read under a lock
// of its own. A count of the messages in both answers "is one queued?" without a lock. A queued
// message never holds more than twice its size in storage.
class MessageQueue {
  public:
    explicit MessageQueue(std::mutex& queueLock) : queueLock_(queueLock) {}
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // --- The worker's side ---

    // Queues pendingMessage's bytes, leaving pendingMessage empty with storage to receive the next
    // message into. With moreBuffered (the transport holds the next message whole already, so the
    // worker will not wait for it) the message is staged on the worker's side, with no lock;
    // otherwise it is handed over with every message staged before it, under queueLock once, and
    // the threads waiting are woken once (after queueLock is released, so that they do not wake
    // into it; with nobody waiting, no system call is made).
    void put(Message& pendingMessage, MessageType type = MessageType::Text,
             bool moreBuffered = false);
    // Hands over what is staged, as put() does without moreBuffered; nothing when nothing is. The
    // worker calls it before it records why it stops, so that a message received is never held
    // back behind the end of its connection.
    void publishStaged();

    // --- The host's side ---

    bool hasMessage() const noexcept { return queuedCount() > 0; }
    // Removes the oldest message and copies it, cut to capacity - 1 bytes, then a 0 byte; returns
    // the bytes written (0, with an empty text, when none is queued). The copy is made under the
    // read lock only: the worker never waits for it.
    std::int32_t read(char* buffer, std::int32_t capacity);
    // The length of the oldest message (above INT32_MAX reported as INT32_MAX); -1 when none.
    std::int32_t nextLength();
    // The type of the oldest message; nullopt when none.
    std::optional<MessageType> nextType();

    // --- Waiting, under queueLock ---

    // Sleeps (as a counted waiter) until `woken` holds or the time-out (negative: none) passes.
    template <typename Predicate>
    void waitLocked(std::unique_lock<std::mutex>& lock, std::int32_t timeoutMs, Predicate woken) {
        const Waiting waiting(*this);
        if (timeoutMs < 0) {
            changed_.wait(lock, woken);
        } else {
            changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), woken);
        }
    }
    int waiterCountLocked() const { return waiterCount_; }
    // Wakes every waiter; called after queueLock is released, when waiterCountLocked() said some
    // sleep.
    void wakeWaiters() { changed_.notify_all(); }
    // A waiter on several queues announces itself on each (under queueLock) before it checks them
    // and sleeps, and withdraws before it leaves; a message queued, or wakeAnnouncedLocked, wakes
    // it.
    void announceLocked(Waiter& waiter) { announced_.push_back(&waiter); }
    void withdrawLocked(Waiter& waiter) { std::erase(announced_, &waiter); }
    void wakeAnnouncedLocked() {
        for (Waiter* waiter : announced_) waiter->wake();
    }
    // Waits up to `limit` until no thread sleeps in waitLocked any more.
    template <typename Duration>
    void awaitWaitersLeavingLocked(std::unique_lock<std::mutex>& lock, Duration limit) {
        awaitingWaiters_ = true;
        changed_.wait_for(lock, limit, [&] { return waiterCount_ == 0; });
        awaitingWaiters_ = false;
    }

    // --- Both ---

    // Drops every message and all recycled storage. The new containers are built before the locks
    // are taken, so nothing under them can fail; the old ones, with every message still in them,
    // are destroyed after the locks are released. alsoUnderQueueLock runs inside the same section.
    template <typename Action>
    void discardAll(Action alsoUnderQueueLock) {
        Side freshHost;
        Side freshWorker;
        Side freshStaged;  // only ever non-empty after a worker ended by an exception
        std::array<Message, recycledLargeStorageCount> freshSpares;
        const std::lock_guard<std::mutex> readLock(readLock_);
        host_.swap(freshHost);
        const std::lock_guard<std::mutex> lock(queueLock_);
        worker_.swap(freshWorker);
        staged_.swap(freshStaged);  // no worker runs while a connection starts
        spareStorage_.swap(freshSpares);
        spareCount_ = spareBytes_ = 0;
        taken_.store(handedOver_.load());
        alsoUnderQueueLock();
    }

    // For tests: under both locks, calls queued(message) for each queued message, oldest first,
    // and spare(storage) for each piece of handed-back storage; returns the lock-free count.
    template <typename Queued, typename Spare>
    std::size_t inspect(Queued queued, Spare spare) {
        const std::lock_guard<std::mutex> readLock(readLock_);
        const std::lock_guard<std::mutex> lock(queueLock_);
        for (std::size_t i = host_.next; i < host_.end; ++i) queued(host_.messages[i]);
        for (std::size_t i = 0; i < worker_.end; ++i) queued(worker_.messages[i]);
        for (std::size_t i = 0; i < spareCount_; ++i) spare(spareStorage_[i]);
        return queuedCount();
    }
    std::size_t spareBytes() {
        const std::lock_guard<std::mutex> lock(queueLock_);
        return spareBytes_;
    }

  private:
    // [next, end) queued, oldest first; the rest are read messages whose storage is filled again.
    struct Side {
        std::vector<Message> messages;
        std::vector<MessageType> types;  // the type of messages[i], as long as it is queued
        std::size_t next = 0;
        std::size_t end = 0;
        void swap(Side& other) noexcept {
            messages.swap(other.messages);
            types.swap(other.types);
            std::swap(next, other.next);
            std::swap(end, other.end);
        }
    };

    // Counts a thread as waiting for as long as it sleeps; the last one to leave tells whoever
    // awaits that (under queueLock, as every use of the count).
    class Waiting {
      public:
        explicit Waiting(MessageQueue& queue) : queue_(queue) { ++queue_.waiterCount_; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() {
            if (--queue_.waiterCount_ == 0 && queue_.awaitingWaiters_) queue_.changed_.notify_all();
        }

      private:
        MessageQueue& queue_;
    };

    template <typename Fill>
    void putWith(MessageType type, Fill fill, bool moreBuffered);
    Message takeSpareStorage();
    bool hostHasMessage();
    void handBackStorage(Message& read);

    std::mutex& queueLock_;
    // The host's side, taken before queueLock and never by the worker.
    std::mutex readLock_;
    Side host_;
    // The messages in both sides, as two running totals that only ever grow: handed over by the
    // worker (written under queueLock) and taken by readers (written under readLock). Each has
    // one writer at a time, so a plain store moves it, and a cache line of its own, so that the
    // host's reads do not take the line the worker writes away from it and the other way round.
    // Their difference answers "is one queued?" without a lock.
    alignas(cacheLineSize) std::atomic<std::size_t> handedOver_{0};
    alignas(cacheLineSize) std::atomic<std::size_t> taken_{0};
    // Read taken_ first: it never passes handedOver_, so a later handedOver_ is at least as
    // large and the difference never wraps.
    std::size_t queuedCount() const noexcept {
        const std::size_t taken = taken_.load();
        return handedOver_.load() - taken;
    }

    // The worker's alone: messages staged for the next hand-over, [0, end); the rest storage to
    // fill again. On a line of its own, apart from the host's count.
    alignas(cacheLineSize) Side staged_;

    // Under queueLock from here on. The worker's side: next is always 0.
    Side worker_;
    // [0, spareCount_): larger messages' storage, read and handed back; they hold no message.
    std::array<Message, recycledLargeStorageCount> spareStorage_;
    std::size_t spareCount_ = 0;
    std::size_t spareBytes_ = 0;  // their capacity in all
    // Waiters sleep on it; a message or the end of the connection wakes them, and only while
    // waiterCount_ says someone sleeps, so that nobody waiting costs no system call.
    std::condition_variable changed_;
    int waiterCount_ = 0;
    bool awaitingWaiters_ = false;
    std::vector<Waiter*> announced_;
};

}  // namespace wsbridge
