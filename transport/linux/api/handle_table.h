// The table behind every HINTERNET: a handle value is a key into it, never a pointer, and no
// value is handed out twice in the life of the process. An object lives as long as the table or
// an operation still holds it, so closing a handle while another thread is inside an operation on
// it only wakes that operation; the memory goes when the last user has left.
#pragma once

#include <memory>

#include "transport/linux/api/winhttp_decls.h"

namespace wsbridge::transport {

enum class HandleKind { Session, Connection, Request, WebSocket };

class HandleObject {
  public:
    explicit HandleObject(HandleKind kind) : kind_(kind) {}
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    virtual ~HandleObject() = default;

    HandleKind kind() const { return kind_; }

    // Runs once, when WinHttpCloseHandle has taken the handle out of the table: operations
    // still running on the object must return promptly.
    virtual void onHandleClosed() {}

  private:
    HandleKind kind_;
};

// Enters the object and returns its new handle; null (last error set) when memory runs out.
HINTERNET registerHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null with the error to report: ERROR_INVALID_HANDLE for an
// unknown or closed handle, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE for one of another kind.
std::shared_ptr<HandleObject> findHandle(HINTERNET handle, HandleKind kind, DWORD& error);

template <typename Object>
std::shared_ptr<Object> findHandleOf(HINTERNET handle, DWORD& error) {
    return std::static_pointer_cast<Object>(findHandle(handle, Object::handleKind, error));
}

// For the operations that look the same handle up again and again (the worker's receive, once per
// piece): while no handle has been closed since this thread last found it here, it is found again
// without the table's lock, its hash lookup or a reference count. A closed, unknown or foreign
// handle is still refused, with findHandle's errors. The object stays valid for the lookup's
// life, which is the operation's.
class RepeatedLookup {
  public:
    RepeatedLookup(HINTERNET handle, HandleKind kind);
    ~RepeatedLookup();
    RepeatedLookup(const RepeatedLookup&) = delete;
    RepeatedLookup& operator=(const RepeatedLookup&) = delete;

    template <typename Object>
    Object* as() const {
        return static_cast<Object*>(object_);
    }
    DWORD error() const { return error_; }

  private:
    HandleObject* object_ = nullptr;
    std::shared_ptr<HandleObject> held_;  // found in the table this time
    DWORD error_ = ERROR_SUCCESS;
};

// Takes the handle out of the table and wakes its object's operations. False for an unknown or
// already closed handle; std::bad_alloc, with the handle left open, when no memory is left.
bool unregisterHandle(HINTERNET handle);

}  // namespace wsbridge::transport
