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

// Queues a message, which `fill` puts into the worker's next staged slot (holding the storage of
// a message already read, or none), then hands the staged messages over unless moreBuffered.
template <typename Fill>
void MessageQueue::putWith(MessageType type, Fill fill, bool moreBuffered) {
    if (staged_.end == staged_.messages.size()) {
        // types first: should the second allocation fail, types stays the longer.
        staged_.types.resize(staged_.messages.size() + 1);
        staged_.messages.emplace_back();
    }
    fill(staged_.messages[staged_.end]);
    staged_.types[staged_.end] = type;
    ++staged_.end;
    if (!moreBuffered) publishStaged();
}

// One exchange under queueLock for the whole batch. When the host has taken everything before, the
// staged side and the worker's side trade places (and with them the storage the host handed
// back); otherwise the staged messages are swapped into the worker's slots after its queued ones,
// room for them made first so that nothing after it can fail.
void MessageQueue::publishStaged() {
    const std::size_t count = staged_.end;
    if (count == 0) return;
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> lock(queueLock_);
        if (worker_.end == 0) {
            worker_.swap(staged_);
        } else {
            if (worker_.messages.size() < worker_.end + count) {
                worker_.types.resize(worker_.end + count);
                worker_.messages.resize(worker_.end + count);
            }
            for (std::size_t i = 0; i < count; ++i) {
                worker_.messages[worker_.end + i].swap(staged_.messages[i]);
                worker_.types[worker_.end + i] = staged_.types[i];
            }
            worker_.end += count;
        }
        staged_.end = 0;
        handedOver_.store(handedOver_.load() + count);
        waiting = waiterCount_ > 0;
        if (!announced_.empty()) wakeAnnouncedLocked();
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

// A small message is copied into storage a read message left behind, when that storage is no more
// than twice its size (after the first batch, the usual case: no allocation). When
// pendingMessage's storage is at most twice the message (it has just grown to hold it), that
// storage moves into the queue and pendingMessage takes storage the host has handed back, or fresh
// storage of the same size: no copy of the bytes. Otherwise the message is copied, sized to itself.
void MessageQueue::put(Message& pendingMessage, MessageType type, bool moreBuffered) {
    const std::size_t size = pendingMessage.size();
    if (size <= recycledMessageSize) {
        putWith(
            type,
            [&](Message& slot) {
                if (slot.capacity() > 2 * size) Message().swap(slot);
                slot.assign(pendingMessage.begin(), pendingMessage.end());
            },
            moreBuffered);
        pendingMessage.clear();  // keeps its storage for the next message
        return;
    }
    const std::size_t storage = pendingMessage.capacity();
    if (storage > 2 * size) {
        Message copy(pendingMessage.begin(), pendingMessage.end());
        putWith(
            type, [&](Message& slot) { slot.swap(copy); }, moreBuffered);
        pendingMessage.clear();
        return;
    }
    // The next message is received into the storage of one already read when the host has handed
    // it back and it is large enough, else into fresh storage, made before anything moves so that
    // a failure leaves the message in place.
    Message message = takeSpareStorage();
    if (message.capacity() < storage) {
        Message fresh;
        fresh.reserve(storage);
        message.swap(fresh);
    }
    message.swap(pendingMessage);
    putWith(
        type, [&](Message& slot) { slot.swap(message); }, moreBuffered);
}

// Under readLock: true when the host's side holds a message, taking every message the worker has
// queued when it holds none. One exchange under queueLock serves the reads of a whole batch, and
// with nothing queued no lock but readLock is taken.
bool MessageQueue::hostHasMessage() {
    if (host_.next < host_.end) return true;
    if (queuedCount() == 0) return false;
    // Every message in the host's side has been read: what is left is storage that goes back to
    // the worker for later messages.
    if (host_.messages.size() > recycledMessageCount) {
        host_.messages.resize(recycledMessageCount);
        host_.types.resize(recycledMessageCount);
    }
    const std::lock_guard<std::mutex> lock(queueLock_);
    host_.swap(worker_);
    host_.next = 0;
    worker_.next = worker_.end = 0;
    return host_.end > 0;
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
    Message& message = host_.messages[host_.next++];  // gone whether or not it fits
    taken_.store(taken_.load() + 1);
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
        std::min(host_.messages[host_.next].size(), largestReportedLength));
}

std::optional<MessageType> MessageQueue::nextType() {
    const std::lock_guard<std::mutex> lock(readLock_);
    if (!hostHasMessage()) return std::nullopt;
    return host_.types[host_.next];
}

}  // namespace wsbridge
