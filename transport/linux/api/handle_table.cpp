#include "transport/linux/api/handle_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

namespace wsbridge::transport {
namespace {

using HandleKey = std::uintptr_t;

class Registry {
  public:
    HINTERNET add(std::shared_ptr<HandleObject> object) {
        std::lock_guard<std::mutex> lock(lock_);
        const HandleKey key = nextKey_++;  // 64 bits: never wraps, so never reused
        objects_.emplace(key, std::move(object));
        return reinterpret_cast<HINTERNET>(key);
    }

    std::shared_ptr<HandleObject> find(HINTERNET handle) {
        std::lock_guard<std::mutex> lock(lock_);
        const auto found = objects_.find(reinterpret_cast<HandleKey>(handle));
        return found == objects_.end() ? nullptr : found->second;
    }

    std::shared_ptr<HandleObject> remove(HINTERNET handle) {
        std::lock_guard<std::mutex> lock(lock_);
        const auto found = objects_.find(reinterpret_cast<HandleKey>(handle));
        if (found == objects_.end()) return nullptr;
        std::shared_ptr<HandleObject> object = std::move(found->second);
        objects_.erase(found);
        // Release: a thread that still sees the old count has not yet seen this handle closed,
        // which is as if its lookup had come first.
        removals_.fetch_add(1, std::memory_order_release);
        return object;
    }

    // Moves each time a handle is closed: a lookup remembered at one count still holds at the
    // same count.
    std::uint64_t removals() const { return removals_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::uint64_t> removals_{0};
    std::mutex lock_;
    std::unordered_map<HandleKey, std::shared_ptr<HandleObject>> objects_;
    HandleKey nextKey_ = 1;
};

// The bridge closes its handles from a static destructor at unload and at process exit. Built
// first (priority 101, before every default-priority object of the library), so destroyed last:
// after that destructor has run, and at every dlclose, so that nothing of it is left behind.
Registry handleRegistry __attribute__((init_priority(101)));

Registry& registry() {
    return handleRegistry;
}

// The last handle this thread found by findHandleRepeated, with the count of closed handles at
// that moment: while the count has not moved, the handle is still open. It holds its object, as
// an operation in progress does; the next lookup on this thread, a close of the handle on this
// thread, or the thread's end lets it go.
struct LastFound {
    HINTERNET handle = nullptr;
    HandleKind kind = HandleKind::Session;
    std::uint64_t removals = 0;
    std::shared_ptr<HandleObject> object;
};
thread_local LastFound lastFound;

}  // namespace

HINTERNET registerHandle(std::shared_ptr<HandleObject> object) {
    try {
        return registry().add(std::move(object));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::shared_ptr<HandleObject> findHandle(HINTERNET handle, HandleKind kind, DWORD& error) {
    std::shared_ptr<HandleObject> object = registry().find(handle);
    if (!object) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (object->kind() != kind) {
        error = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return object;
}

HandleObject* findHandleRepeated(HINTERNET handle, HandleKind kind, DWORD& error) {
    const std::uint64_t removals = registry().removals();
    LastFound& last = lastFound;
    if (last.object && last.handle == handle && last.kind == kind && last.removals == removals) {
        error = ERROR_SUCCESS;
        return last.object.get();
    }
    last = LastFound{};  // a stale entry keeps nothing alive
    std::shared_ptr<HandleObject> object = findHandle(handle, kind, error);
    if (!object) return nullptr;
    last = LastFound{handle, kind, removals, std::move(object)};
    return last.object.get();
}

bool unregisterHandle(HINTERNET handle) {
    if (lastFound.handle == handle) lastFound = LastFound{};
    // The object may outlive this call, held by an operation still running on another thread.
    const std::shared_ptr<HandleObject> object = registry().remove(handle);
    if (!object) return false;
    object->onHandleClosed();
    return true;
}

}  // namespace wsbridge::transport
