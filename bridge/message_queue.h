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

// The queue keeps the storage of read messages up to this size (in at most this many slots waiting
// to be filled again, besides the two segments in use) for later messages up to this size, which
// the worker copies in: small messages cost no allocation, and a copy this small takes less time
// than one. Larger messages move in with their own storage, which the host frees once it has read
// them.
inline constexpr std::size_t recycledMessageSize = 4096;
inline constexpr std::size_t recycledMessageCount = 2048;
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

// The hand-off is a chain of segments of this many messages: the worker fills one slot after the
// other and links a segment (one the host has finished with, or a new one) when one is full; the
// host reads them in the same order and gives each segment it has finished back to the worker,
// with the storage its small messages left in the slots, while fewer than returnedSegmentLimit
// wait to be filled again (it frees the others). A host that falls behind by more than that makes
// the worker allocate new segments and slots' storage while it frees the old: with room for 8
// segments (1,024 messages, about one 64 KiB receive of 64-byte messages) that cost the polling
// host of host_bench as much as the lock this hand-off saves; with 16, no more.
inline constexpr std::size_t segmentSlots = 128;
inline constexpr std::size_t returnedSegmentLimit = 16;
static_assert(returnedSegmentLimit * segmentSlots <= recycledMessageCount);

// A single-producer hand-off between one connection's worker and the host's readers that takes
// no lock per message or per batch. The worker writes a message into its next slot and publishes
// it by raising a running total, handedOver_; readers, serialised among themselves by a lock of
// their own that the worker never takes, read the slot the total of messages taken, taken_,
// points at. The difference of the two answers "is one queued?" without a lock.
//
// Waking without a lost wake-up (an event count): a waiter counts itself in sleepers_ (under
// queueLock), then looks at the queue again, and only then sleeps; the worker raises handedOver_,
// then reads sleepers_, and takes queueLock to wake waiters only when some are counted. Both the
// raise and the count are sequentially consistent, so of a waiter's count and the worker's raise,
// whichever comes second in their single total order sees the other: either the waiter's look
// finds the message or the worker sees the waiter (tests/bridge/hand_off_model_test.cpp checks
// every interleaving of these steps). With nobody counted the worker makes no system call.
//
// queueLock still guards the waiters, the status text and the close status (so that the end of a
// connection and a waiter's look at it take one lock), and the storage of larger messages handed
// back. A queued message never holds more than twice its size in storage.
class MessageQueue {
  public:
    explicit MessageQueue(std::mutex& queueLock);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // --- The worker's side ---

    // Queues pendingMessage's bytes, leaving pendingMessage empty with storage to receive the next
    // message into. With moreBuffered (the transport holds the next message whole already, so the
    // worker will not wait for it) the message is staged: written into its slot but not yet
    // published, so that a batch costs one publication and one look for waiters; otherwise it is
    // published with every message staged before it. When the slot cannot be had (no memory),
    // pendingMessage keeps the message and the exception goes on.
    void put(Message& pendingMessage, MessageType type = MessageType::Text,
             bool moreBuffered = false);
    // Publishes what is staged, as put() does without moreBuffered; nothing when nothing is. The
    // worker calls it before it records why it stops, so that a message received is never held
    // back behind the end of its connection. It allocates nothing.
    void publishStaged();

    // --- The host's side ---

    bool hasMessage() const noexcept { return queuedCount() > 0; }
    // Removes the oldest message and copies it, cut to capacity - 1 bytes, then a 0 byte; returns
    // the bytes written (0, with an empty text, when none is queued). Under the read lock only:
    // the worker never waits for it.
    std::int32_t read(char* buffer, std::int32_t capacity);
    // The length of the oldest message (above INT32_MAX reported as INT32_MAX); -1 when none.
    std::int32_t nextLength();
    // The type of the oldest message; nullopt when none.
    std::optional<MessageType> nextType();

    // --- Waiting, under queueLock ---

    // Sleeps (as a counted waiter) until `woken` holds or the time-out (negative: none) passes.
    // `woken` is first asked after the waiter is counted: a message published after that wakes it.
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
    // and sleeps, and withdraws before it leaves; a message published, or wakeAnnouncedLocked,
    // wakes it.
    void announceLocked(Waiter& waiter) {
        announced_.push_back(&waiter);
        sleepers_.fetch_add(1);  // seq_cst: before the waiter's look at the queue (see above)
    }
    void withdrawLocked(Waiter& waiter) {
        sleepers_.fetch_sub(static_cast<int>(std::erase(announced_, &waiter)));
    }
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

    // --- Both, while no worker runs ---

    // Drops every message and all recycled storage. The new segment is made before the locks are
    // taken, so nothing under them can fail; the old ones, with every message still in them, are
    // destroyed after the locks are released. alsoUnderQueueLock runs inside the same section.
    template <typename Action>
    void discardAll(Action alsoUnderQueueLock) {
        auto chain = std::make_unique<Segment>();
        std::array<std::unique_ptr<Segment>, returnedSegmentLimit> returned;
        std::array<Message, recycledLargeStorageCount> freshSpares;
        const std::lock_guard<std::mutex> readLock(readLock_);
        const std::lock_guard<std::mutex> lock(queueLock_);
        readSegment_.swap(chain);  // no worker runs while a connection starts or is closed
        writeSegment_ = readSegment_.get();
        readIndex_ = writeIndex_ = staged_ = 0;
        for (std::size_t i = 0; i < returnedSegmentLimit; ++i) {
            returned[i].reset(returnedSegments_[i].exchange(nullptr));
        }
        spareStorage_.swap(freshSpares);
        spareCount_ = spareBytes_ = 0;
        // taken_ never passes handedOver_ and neither goes back (see queuedCount).
        taken_.store(handedOver_.load());
        alsoUnderQueueLock();
    }

    // For tests: under both locks, calls queued(message) for each queued message, oldest first,
    // and spare(storage) for each piece of handed-back storage; returns the lock-free count.
    template <typename Queued, typename Spare>
    std::size_t inspect(Queued queued, Spare spare) {
        const std::lock_guard<std::mutex> readLock(readLock_);
        const std::lock_guard<std::mutex> lock(queueLock_);
        const std::size_t count = queuedCount();
        const Segment* segment = readSegment_.get();
        std::size_t index = readIndex_;
        for (std::size_t n = 0; n < count; ++n, ++index) {
            if (index == segmentSlots) {
                segment = segment->next.get();
                index = 0;
            }
            queued(segment->messages[index]);
        }
        for (std::size_t i = 0; i < spareCount_; ++i) spare(spareStorage_[i]);
        return count;
    }
    std::size_t spareBytes() {
        const std::lock_guard<std::mutex> lock(queueLock_);
        return spareBytes_;
    }

  private:
    // Slots hold a queued message, or the storage a read one left for later messages, or nothing.
    struct Segment {
        std::array<Message, segmentSlots> messages;
        std::array<MessageType, segmentSlots> types{};  // the type of messages[i] while queued
        // The segment after this one: set by the worker before it publishes a message in it, read
        // by a reader only once that message is published, and owning it.
        std::unique_ptr<Segment> next;
        Segment() = default;
        Segment(const Segment&) = delete;
        Segment& operator=(const Segment&) = delete;
        // One at a time: a long chain (a host that reads nothing) must not recurse as deep.
        ~Segment() {
            while (next) next = std::move(next->next);
        }
    };

    // Counts a thread as waiting for as long as it sleeps; the last one to leave tells whoever
    // awaits that (under queueLock, as every use of the count).
    class Waiting {
      public:
        explicit Waiting(MessageQueue& queue) : queue_(queue) {
            ++queue_.waiterCount_;
            queue_.sleepers_.fetch_add(1);  // seq_cst: before the waiter's look at the queue
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() {
            queue_.sleepers_.fetch_sub(1);
            if (--queue_.waiterCount_ == 0 && queue_.awaitingWaiters_) queue_.changed_.notify_all();
        }

      private:
        MessageQueue& queue_;
    };

    // The worker's next slot.
    Message& claimSlot() {
        if (writeIndex_ == segmentSlots) linkNextSegment();
        return writeSegment_->messages[writeIndex_];
    }
    void linkNextSegment();
    std::unique_ptr<Segment> takeReturnedSegment();
    void returnSegment(std::unique_ptr<Segment> done);
    void wakeSleepers();
    Message takeSpareStorage();
    bool hostHasMessage();
    void handBackStorage(Message& read);

    // The messages published and taken, as two running totals that only ever grow, each on a
    // cache line of its own so that the host's reads do not take the line the worker writes away
    // from it and the other way round. Each has one writer at a time (the worker; the reader
    // holding readLock), so a load and a store move it, with no locked read-modify-write.
    alignas(cacheLineSize) std::atomic<std::size_t> handedOver_{0};
    alignas(cacheLineSize) std::atomic<std::size_t> taken_{0};
    // Read taken_ first: a reader raises it only to a value it has seen handedOver_ reach (release
    // then acquire), so a later handedOver_ is at least as large and the difference never wraps.
    std::size_t queuedCount() const noexcept {
        const std::size_t taken = taken_.load();
        return handedOver_.load() - taken;
    }

    // The waiters counted: those in waitLocked and those announced. Written under queueLock, read
    // by the worker after each publication with no lock.
    alignas(cacheLineSize) std::atomic<int> sleepers_{0};

    // The readers', under readLock: the segment of the oldest message (owning the chain up to the
    // worker's) and its slot there.
    alignas(cacheLineSize) std::mutex readLock_;
    std::unique_ptr<Segment> readSegment_;
    std::size_t readIndex_ = 0;

    // The worker's alone: its segment, its next slot there and how many slots before it are
    // staged but not yet published.
    alignas(cacheLineSize) Segment* writeSegment_;
    std::size_t writeIndex_ = 0;
    std::size_t staged_ = 0;

    // Segments the readers finished with, for the worker to fill again. Each place is a hand-off
    // of its own: a reader puts a segment only into an empty place, the worker empties only a
    // full one, so neither needs a read-modify-write.
    alignas(
        cacheLineSize) std::array<std::atomic<Segment*>, returnedSegmentLimit> returnedSegments_{};

    // Under queueLock from here on.
    std::mutex& queueLock_;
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
