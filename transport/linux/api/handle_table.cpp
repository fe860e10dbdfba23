#include "transport/linux/api/handle_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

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
        retired_.reserve(retired_.size() + 1);  // so that retire() cannot fail
        std::shared_ptr<HandleObject> object = std::move(found->second);
        objects_.erase(found);
        removals_.fetch_add(1);
        return object;
    }

    // ---- Lookups without the lock (see RepeatedLookup)
    //
    // A thread remembers a handle it found with the count of removals at that moment, and the
    // object's address. While the count has not moved, the handle is still in the table, which
    // holds the object. To use the address it enters first (repeatedUsers_ up), then checks the
    // count; a removal moves the count first, then frees the object only once no user is inside.
    // Both sides use sequentially consistent operations, so at least one sees the other: either
    // the user sees the count moved and takes the locked path, or the removal sees the user and
    // leaves the object to the last user out.

    std::uint64_t removals() const { return removals_.load(); }
    void enterRepeated() { repeatedUsers_.fetch_add(1); }
    void leaveRepeated() {
        if (repeatedUsers_.fetch_sub(1) == 1 && retiredWaiting_.load()) freeRetired();
    }

    // The object of a handle just removed (remove() made room for it), kept until no lock-free
    // user can still be using it: freed now if none is inside, else by the last one out.
    void retire(std::shared_ptr<HandleObject> object) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            retired_.push_back(std::move(object));
            retiredWaiting_.store(true);
        }
        freeRetired();
    }

  private:
    void freeRetired() {
        std::vector<std::shared_ptr<HandleObject>> freed;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (repeatedUsers_.load() != 0) return;  // the last one out frees them
            freed.swap(retired_);
            retiredWaiting_.store(false);
        }
        // Destroyed here, outside the lock: an object's destructor may close a socket.
    }

    std::atomic<std::uint64_t> removals_{0};
    std::atomic<int> repeatedUsers_{0};
    std::atomic<bool> retiredWaiting_{false};
    std::mutex lock_;
    std::unordered_map<HandleKey, std::shared_ptr<HandleObject>> objects_;
    std::vector<std::shared_ptr<HandleObject>> retired_;
    HandleKey nextKey_ = 1;
};

// The bridge closes its handles from a static destructor at unload and at process exit. Built
// first (priority 101, before every default-priority object of the library), so destroyed last:
// after that destructor has run, and at every dlclose, so that nothing of it is left behind.
Registry handleRegistry __attribute__((init_priority(101)));

Registry& registry() {
    return handleRegistry;
}

// The last handle this thread found by a RepeatedLookup. Nothing in it needs destroying, so a
// thread registers no exit handler for it (one registered while the library is being unloaded
// would wait for the loader's lock, which the unloading thread holds).
struct LastFound {
    HINTERNET handle = nullptr;
    HandleKind kind = HandleKind::Session;
    std::uint64_t removals = 0;
    HandleObject* object = nullptr;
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

RepeatedLookup::RepeatedLookup(HINTERNET handle, HandleKind kind) {
    registry().enterRepeated();
    LastFound& last = lastFound;
    const std::uint64_t removals = registry().removals();
    if (last.object && last.handle == handle && last.kind == kind && last.removals == removals) {
        object_ = last.object;
        return;
    }
    held_ = findHandle(handle, kind, error_);
    if (held_) {
        // Counted before the lookup: a removal in between moved the count, so the entry is
        // never trusted for an object already closed.
        last = LastFound{handle, kind, removals, held_.get()};
        object_ = held_.get();
    }
}

RepeatedLookup::~RepeatedLookup() {
    registry().leaveRepeated();
}

bool unregisterHandle(HINTERNET handle) {
    // The object may outlive this call, held by an operation still running on another thread.
    std::shared_ptr<HandleObject> object = registry().remove(handle);
    if (!object) return false;
    object->onHandleClosed();
    registry().retire(std::move(object));
    return true;
}

}  // namespace wsbridge::transport
