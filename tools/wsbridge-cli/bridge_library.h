// Loading the wsbridge library at run time, as a host program does, and finding its exported
// functions. Nothing else of the library is used.
#pragma once

#include <memory>
#include <string>

#include "wsbridge.h"

namespace cli {

// The id-based family; a library older than it lacks them, which only --binary minds.
struct FamilyFunctions {
    decltype(&WsOpen) open = nullptr;
    decltype(&WsClose) close = nullptr;
    decltype(&WsStatus) status = nullptr;
    decltype(&WsError) error = nullptr;
    decltype(&WsSendText) sendText = nullptr;
    decltype(&WsWait) wait = nullptr;
    decltype(&WsNextLength) nextLength = nullptr;
    decltype(&WsRead) read = nullptr;
    decltype(&WsCloseStatus) closeStatus = nullptr;
};

struct BridgeFunctions {
    decltype(&WsConnect) connect = nullptr;
    decltype(&WsDisconnect) disconnect = nullptr;
    decltype(&WsGetStatus) getStatus = nullptr;
    decltype(&WsGetLastError) getLastError = nullptr;
    decltype(&WsSendMessage) sendMessage = nullptr;
    decltype(&WsHasMessages) hasMessages = nullptr;
    decltype(&WsReadMessage) readMessage = nullptr;
    decltype(&WsWaitForMessage) waitForMessage = nullptr;
    decltype(&WsGetMessageLength) getMessageLength = nullptr;
    decltype(&WsGetCloseStatus) getCloseStatus = nullptr;
    decltype(&WsConnectWithHeaders) connectWithHeaders = nullptr;
    FamilyFunctions family;
};

// Owns the loaded library: unloading it (which ends any connection) happens in the destructor.
class BridgeLibrary {
  public:
    // Loads the library at path (UTF-8). On failure functions() is unusable and error() says why.
    explicit BridgeLibrary(const std::string& path);
    ~BridgeLibrary();
    BridgeLibrary(const BridgeLibrary&) = delete;
    BridgeLibrary& operator=(const BridgeLibrary&) = delete;

    bool loaded() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Empty when the library has the family's functions, else which one it lacks.
    const std::string& familyError() const { return familyError_; }
    const BridgeFunctions& functions() const { return functions_; }

  private:
    void* handle_ = nullptr;
    BridgeFunctions functions_;
    std::string error_;
    std::string familyError_;
};

// The library's file in the directory that holds the running executable.
std::string defaultLibraryPath();

}  // namespace cli
