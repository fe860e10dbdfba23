#include "bridge/message_queue.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace wsbridge {
namespace {

// The capacity a read takes is a 32-bit integer: a longer message cannot be read whole, and its
// length is reported as the largest value.
inline constexpr std::size_t largestReportedLength = std::numeric_limits<std::int32_t>::max();

}  // namespace

MessageQueue::MessageQueue(std::mutex& queueLock)
    : readSegment_(std::make_unique<Segment>()),
      writeSegment_(readSegment_.get()),
      queueLock_(queueLock) {}

MessageQueue::~MessageQueue() {
    for (auto& returned : returnedSegments_) {
        const std::unique_ptr<Segment> segment(returned.load());
    }
}

// The worker's: a segment the readers gave back, or null.
std::unique_ptr<MessageQueue::Segment> MessageQueue::takeReturnedSegment() {
    for (auto& place : returnedSegments_) {
        // acquire: pairs with the reader's release when it gave the segment back, so that its
        // last reads of the slots happen before the worker fills them again.
        if (Segment* segment = place.load(std::memory_order_acquire)) {
            // relaxed: the reader looks for an empty place only to put another segment there.
            place.store(nullptr, std::memory_order_relaxed);
            return std::unique_ptr<Segment>(segment);
        }
    }
    return nullptr;
}

// A reader's, under readLock: gives a segment it has read back to the worker, or frees it when
// returnedSegmentLimit already wait.
void MessageQueue::returnSegment(std::unique_ptr<Segment> done) {
    for (auto& place : returnedSegments_) {
        // relaxed: an empty place is the worker's last store there; nothing it wrote before is
        // read through it.
        if (place.load(std::memory_order_relaxed) == nullptr) {
            // release: the reads of its slots happen before the worker fills them again.
            place.store(done.release(), std::memory_order_release);
            return;
        }
    }
}

// Links the worker's next segment when its own is full: the one the readers gave back if there is
// one (with the storage of the small messages read from it), else a new one, made before anything
// changes so that a failure leaves the queue and the message as they were.
void MessageQueue::linkNextSegment() {
    std::unique_ptr<Segment> next = takeReturnedSegment();
    if (!next) next = std::make_unique<Segment>();
    // A plain store: a reader follows the link only after it has seen (acquire) a message
    // published in the new segment, which this store comes before.
    writeSegment_->next = std::move(next);
    writeSegment_ = writeSegment_->next.get();
    writeIndex_ = 0;
}

void MessageQueue::publishStaged() {
    if (staged_ == 0) return;
    // seq_cst, not just release: the release half makes the slots' bytes and the links written
    // before visible to a reader that sees the new total (acquire); the sequential consistency
    // orders this store before the load of sleepers_ below against a waiter's count and look,
    // the event count's two halves (see the class comment).
    handedOver_.store(handedOver_.load(std::memory_order_relaxed) + staged_);
    staged_ = 0;
    if (sleepers_.load() > 0) wakeSleepers();
}

// Wakes the waiters counted. queueLock is taken even for the condition variable's waiters: one
// counted but not yet asleep holds it from its look until it sleeps, so the notification after
// this section reaches it asleep, or its look came after the publication and found the message.
// The notification itself comes after queueLock is released, so that they do not wake into it.
void MessageQueue::wakeSleepers() {
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> lock(queueLock_);
        waiting = waiterCount_ > 0;
        wakeAnnouncedLocked();
    }
    if (waiting) wakeWaiters();
}

// The storage of a larger message the host has read, when there is one; else empty.
Message MessageQueue::takeSpareStorage() {
    Message spare;
    const std::lock_guard<std::mutex> lock(queueLock_);
    if (spareCount_ > 0) {
        spare.swap(spareStorage_[--spareCount_]);
        spareBytes_ -= spare.capacity();
    }
    return spare;
}

// A small message is copied into storage a read message left in the slot, when that storage is no
// more than twice its size (once the segments go round, the usual case: no allocation). When
// pendingMessage's storage is at most twice the message (it has just grown to hold it), that
// storage moves into the queue and pendingMessage takes storage the host has handed back, or fresh
// storage of the same size: no copy of the bytes. Otherwise the message is copied, sized to itself.
// Whatever allocates does so before the message moves.
void MessageQueue::put(Message& pendingMessage, MessageType type, bool moreBuffered) {
    Message& slot = claimSlot();
    const std::size_t size = pendingMessage.size();
    const std::size_t storage = pendingMessage.capacity();
    if (size <= recycledMessageSize) {
        if (slot.capacity() > 2 * size) Message().swap(slot);
        slot.assign(pendingMessage.begin(), pendingMessage.end());
        pendingMessage.clear();  // keeps its storage for the next message
    } else if (storage > 2 * size) {
        Message copy(pendingMessage.begin(), pendingMessage.end());
        Message().swap(slot);  // a slot keeps small storage only; a copy this size fits none
        slot.swap(copy);
        pendingMessage.clear();
    } else {
        // The next message is received into the storage of one already read when the host has
        // handed it back and it is large enough, else into fresh storage.
        Message next = takeSpareStorage();
        if (next.capacity() < storage) {
            Message fresh;
            fresh.reserve(storage);
            next.swap(fresh);
        }
        Message().swap(slot);
        slot.swap(pendingMessage);
        pendingMessage.swap(next);
    }
    writeSegment_->types[writeIndex_] = type;
    ++writeIndex_;
    ++staged_;
    if (!moreBuffered) publishStaged();
}

// Under readLock: true when a message is queued, with readSegment_ and readIndex_ at its slot.
// With nothing queued no lock is taken and nothing is written.
bool MessageQueue::hostHasMessage() {
    // acquire: pairs with the worker's publication, so that the slot's bytes and the link to its
    // segment are seen as the worker wrote them. taken_ is only written under readLock.
    if (taken_.load(std::memory_order_relaxed) == handedOver_.load(std::memory_order_acquire)) {
        return false;
    }
    if (readIndex_ == segmentSlots) {
        // Every slot of this segment has been read: the next message is the first of the next.
        std::unique_ptr<Segment> done = std::move(readSegment_);
        readSegment_ = std::move(done->next);
        readIndex_ = 0;
        returnSegment(std::move(done));
    }
    return true;
}

// Under readLock: the storage of a larger message just read goes back to the worker as a spare
// while there is room for it; what is not kept is freed here, outside queueLock. Nothing here
// allocates, so a message read is never lost to a failure after it was copied out.
void MessageQueue::handBackStorage(Message& read) {
    read.clear();
    {
        const std::lock_guard<std::mutex> lock(queueLock_);
        if (spareCount_ < spareStorage_.size() &&
            spareBytes_ + read.capacity() <= recycledLargeStorageBytes) {
            spareBytes_ += read.capacity();
            spareStorage_[spareCount_++].swap(read);
        }
    }
    Message().swap(read);
}

std::int32_t MessageQueue::read(char* buffer, std::int32_t capacity) {
    const std::lock_guard<std::mutex> lock(readLock_);
    if (!hostHasMessage()) {
        buffer[0] = '\0';
        return 0;
    }
    Message& message = readSegment_->messages[readIndex_++];  // gone whether or not it fits
    // release: a thread that sees this total and then loads handedOver_ sees at least the total
    // this reader saw (queuedCount never wraps).
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    const auto room = static_cast<std::size_t>(capacity);
    const std::size_t count = message.size() < room ? message.size() : room - 1;
    if (count > 0) std::memcpy(buffer, message.data(), count);  // an empty message has no data
    buffer[count] = '\0';
    if (message.capacity() > recycledMessageSize) handBackStorage(message);
    return static_cast<std::int32_t>(count);
}

std::int32_t MessageQueue::nextLength() {
    const std::lock_guard<std::mutex> lock(readLock_);
    if (!hostHasMessage()) return -1;
    return static_cast<std::int32_t>(
        std::min(readSegment_->messages[readIndex_].size(), largestReportedLength));
}

std::optional<MessageType> MessageQueue::nextType() {
    const std::lock_guard<std::mutex> lock(readLock_);
    if (!hostHasMessage()) return std::nullopt;
    return readSegment_->types[readIndex_];
}

}  // namespace wsbridge
