// The stream over a bare TCP socket.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/linux/stream/byte_stream.h"

namespace wsbridge::transport {
namespace {

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// One receiving system call, repeated when a signal interrupts it.
template <typename Receive>
IoResult receiveWith(Receive receive) {
    for (;;) {
        const ssize_t got = receive();
        if (got > 0) return {IoStatus::Done, static_cast<std::size_t>(got), Direction::Read};
        if (got == 0) return {IoStatus::Closed, 0, Direction::Read};
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) return {IoStatus::WouldBlock, 0, Direction::Read};
        return {IoStatus::Failed, 0, Direction::Read};
    }
}

// Into two buffers, the second once the first is full: a payload and the header after it.
IoResult receiveSplit(int fd, void* first, std::size_t firstSize, void* second,
                      std::size_t secondSize) {
    const iovec parts[2] = {{first, firstSize}, {second, secondSize}};
    return receiveWith([&] { return ::readv(fd, parts, 2); });
}

class PlainStream final : public ByteStream {
  public:
    PlainStream(UniqueFd socket, ReadAhead readAhead)
        : ByteStream(std::move(socket)), readAhead_(std::move(readAhead)) {}

    IoResult read(void* buffer, std::size_t size) override {
        return readAhead_.receive(fd(), buffer, size);
    }
    IoResult readSplit(void* first, std::size_t firstSize, void* second,
                       std::size_t secondSize) override {
        if (!readAhead_.empty()) return readAhead_.receive(fd(), first, firstSize);
        return receiveSplit(fd(), first, firstSize, second, secondSize);
    }
    IoResult write(const void* data, std::size_t size) override {
        return sendSome(fd(), data, size);
    }
    // Read-ahead bytes not yet taken are not counted: an answer that may be too small, never
    // too large.
    std::size_t unreadBytes() const override {
        int queued = 0;
        if (!readAhead_.empty() || ::ioctl(fd(), FIONREAD, &queued) != 0 || queued < 0) return 0;
        return static_cast<std::size_t>(queued);
    }

  private:
    ReadAhead readAhead_;
};

}  // namespace

void ByteStream::shutdown() {
    ::shutdown(fd(), SHUT_RDWR);
}

IoResult receiveSome(int fd, void* buffer, std::size_t size) {
    return receiveWith([&] { return ::recv(fd, buffer, size, 0); });
}

IoResult sendSome(int fd, const void* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone must give an error, not kill the host process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0) return {IoStatus::Done, static_cast<std::size_t>(sent), Direction::Write};
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) return {IoStatus::WouldBlock, 0, Direction::Write};
        return {IoStatus::Failed, 0, Direction::Write};
    }
}

IoResult ReadAhead::receive(int fd, void* buffer, std::size_t size) {
    if (taken_ == bytes_.size() || size == 0) return receiveSome(fd, buffer, size);
    const std::size_t count = std::min(size, bytes_.size() - taken_);
    std::memcpy(buffer, bytes_.data() + taken_, count);
    taken_ += count;
    return {IoStatus::Done, count, Direction::Read};
}

std::unique_ptr<ByteStream> makePlainStream(UniqueFd socket, ReadAhead readAhead) {
    return std::make_unique<PlainStream>(std::move(socket), std::move(readAhead));
}

}  // namespace wsbridge::transport
