/*
 * The wait behind the transport's blocking steps: one poll over a socket and its wake events,
 * repeated until something fires or the deadline passes, and the mapping of that outcome to a
 * transport error.
 */
#include "transport/linux/stream/readiness.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>

namespace wsbridge::transport {
namespace {

// Room in the poll set for wake events beside the socket.
inline constexpr std::size_t maxWakes = 2;

// Rounds up, so a deadline 0.3 ms away polls for 1 ms instead of 0 and a spin; a deadline already
// past gives 0, a poll that returns at once.
int millisecondsUntil(Deadline deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Readiness waitUntilReady(int fd, Direction direction, std::initializer_list<const WakeEvent*> wakes,
                         Deadline deadline) {
    std::array<pollfd, 1 + maxWakes> polled{};
    polled[0] = {fd, static_cast<short>(direction == Direction::Read ? POLLIN : POLLOUT), 0};
    nfds_t count = 1;
    for (const WakeEvent* wake : wakes) {
        // A wake raised before the wait ends it before any poll, even if the socket is already
        // ready.
        if (wake->raised()) return Readiness::Woken;
        if (count < polled.size()) polled[count++] = {wake->fd(), POLLIN, 0};
    }
    for (;;) {
        const int result = ::poll(polled.data(), count, millisecondsUntil(deadline));
        // An interrupted poll is redone with the time left to the same deadline, so signals never
        // stretch the wait.
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) return Readiness::Failed;
        // Wakes are checked before the socket, so a cancel that arrives with readiness in the same
        // poll is not missed.
        for (nfds_t i = 1; i < count; ++i) {
            if (polled[i].revents != 0) return Readiness::Woken;
        }
        if (polled[0].revents != 0) return Readiness::Ready;
        // A poll that timed out before the deadline, through millisecond rounding, polls again.
        if (Clock::now() >= deadline) return Readiness::TimedOut;
    }
}

DWORD readinessError(Readiness readiness, DWORD failureCode) {
    switch (readiness) {
        case Readiness::Ready:
            return ERROR_SUCCESS;
        case Readiness::Woken:
            return ERROR_WINHTTP_OPERATION_CANCELLED;
        case Readiness::TimedOut:
            return ERROR_WINHTTP_TIMEOUT;
        case Readiness::Failed:
            break;
    }
    return failureCode;
}

}  // namespace wsbridge::transport
