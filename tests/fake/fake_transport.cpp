/*
 * Replaces the WinHTTP calls a connection makes with a scripted, recording double so tests can
 * drive the bridge without a network. Each global WinHttp function at the end forwards to one
 * FakeTransport. Under a single mutex, it logs every call into a Record, gives out numbered
 * handles that carry a kind, a host and closed flags, and fails the calls the Script names.
 * Receives take ReceiveStep entries from a shared list or from a per-host list, and block on the
 * changed_ condition variable until a step is pushed, the WebSocket closes or a ten-second limit
 * passes. Each state change notifies changed_, which wakes waitUntil, blocked receives and a held
 * sendRequest so they check their conditions again; reset starts each scenario afresh.
 */
#include "tests/fake/fake_transport.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace fake {
namespace {

// No scripted wait may hang a test run.
constexpr auto waitLimit = std::chrono::seconds(10);

// Sets only the buffer type and bytes; error, untilClosed and reportedCount keep their member
// defaults.
ReceiveStep step(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, std::string bytes) {
    ReceiveStep result;
    result.type = type;
    result.bytes = std::move(bytes);
    return result;
}

// A null pointer becomes an empty string, so recorded text fields never need a null check.
std::u16string copyText(LPCWSTR text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

}  // namespace

// The fragment variants mark a step as not ending a message, which queryOption reports as not
// buffered.
ReceiveStep text(std::string bytes) {
    return step(WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, std::move(bytes));
}
ReceiveStep textFragment(std::string bytes) {
    return step(WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE, std::move(bytes));
}
ReceiveStep binary(std::string bytes) {
    return step(WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, std::move(bytes));
}
ReceiveStep binaryFragment(std::string bytes) {
    return step(WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE, std::move(bytes));
}
// A close step carries no bytes; receive reports it with a count of zero.
ReceiveStep closeBuffer() {
    return step(WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE, {});
}
// Sets only the error, so receive copies the step's (empty) bytes and returns this code in place
// of success.
ReceiveStep failure(DWORD error) {
    ReceiveStep result;
    result.error = error;
    return result;
}

// Indexed by the enumerator's value, so the fourteen names must keep Operation's declaration
// order; the argument must be one of those enumerators.
const char* operationName(Operation operation) {
    static const char* const names[] = {
        "Open",         "Connect",         "OpenRequest",     "SetOption",
        "SendRequest",  "ReceiveResponse", "CompleteUpgrade", "Receive",
        "Send",         "WebSocketClose",  "CloseHandle",     "AddRequestHeaders",
        "QueryHeaders", "QueryCloseStatus"};
    return names[static_cast<int>(operation)];
}

// "?" covers any value outside the four declared kinds.
const char* kindName(HandleKind kind) {
    switch (kind) {
        case HandleKind::Session:
            return "Session";
        case HandleKind::Connection:
            return "Connection";
        case HandleKind::Request:
            return "Request";
        case HandleKind::WebSocket:
            return "WebSocket";
    }
    return "?";
}

namespace {
// Built before, and so destroyed after, the library's own state, whose destructor still closes
// handles through this transport.
FakeTransport transport __attribute__((init_priority(101)));
}  // namespace

// Every WinHttp function below goes through this single object, so all of them share one lock, one
// script and one record.
FakeTransport& FakeTransport::instance() {
    return transport;
}

// Notifying under the lock makes a blocked receive or sendRequest check again against the new
// script. Clearing handles_ makes old handles read as not open, which ends a pending receive on
// them. nextHandle_ is left alone, so new handles never reuse old values.
void FakeTransport::reset(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
    record_ = Record{};
    nextReceive_ = 0;
    nextReceiveByHost_.clear();
    handshakeReleased_ = false;
    handles_.clear();
    changed_.notify_all();
}

// The release stays in force until the next reset, so a later sendRequest with holdHandshake set
// no longer blocks.
void FakeTransport::releaseHandshake() {
    std::lock_guard<std::mutex> lock(mutex_);
    handshakeReleased_ = true;
    changed_.notify_all();
}

// Appended to the shared list, which serves every WebSocket whose host has no list of its own; the
// notify wakes a receive already waiting.
void FakeTransport::pushReceive(ReceiveStep next) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.receives.push_back(std::move(next));
    changed_.notify_all();
}

// Once a host has its own list, stepsFor gives that host's sockets this list and its own cursor in
// place of the shared one.
void FakeTransport::pushReceiveFor(const std::u16string& host, ReceiveStep next) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.receivesByHost[host].push_back(std::move(next));
    changed_.notify_all();
}

// Returns a copy made under the lock, so the caller sees one consistent moment even while other
// threads keep calling.
Record FakeTransport::record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

// The predicate runs with mutex_ held and sees the live record after each notify; it must not call
// back into the transport, which would lock mutex_ a second time. The result is false if the limit
// passes first.
bool FakeTransport::waitUntil(const std::function<bool(const Record&)>& predicate,
                              std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return predicate(record_); });
}

void FakeTransport::setEventSink(void (*sink)(const char*)) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
}

// Every caller holds mutex_, so the sink runs under the lock and must not call into the transport.
void FakeTransport::emit(const std::string& line) {
    if (sink_) sink_(line.c_str());
}

// Records the call; returns false when the countdown says this call fails.
bool FakeTransport::beginCall(Operation operation, std::unique_lock<std::mutex>&) {
    // The number is the zero-based position among all calls since reset. For example,
    // failOperationNumber 2 fails the third recorded call, whatever it is, while failAt fails
    // every call of one operation. A failing call is still recorded.
    const int number = static_cast<int>(record_.calls.size());
    record_.calls.push_back(operation);
    emit(operationName(operation));
    changed_.notify_all();
    return number != script_.failOperationNumber && script_.failAt != operation;
}

HINTERNET FakeTransport::newHandle(HandleKind kind, std::u16string host) {
    // Handle values are consecutive counter values cast to pointers and are never dereferenced.
    // The host passes from connection to request to WebSocket, so per-host scripts follow the
    // socket.
    auto* handle = reinterpret_cast<HINTERNET>(nextHandle_++);
    handles_[handle] = HandleEntry{kind, false, false, std::move(host)};
    record_.openedHandles.push_back(handle);
    return handle;
}

// An unknown handle has no host and so uses the shared receive list.
std::u16string FakeTransport::hostOf(HINTERNET handle) const {
    const auto found = handles_.find(handle);
    return found == handles_.end() ? std::u16string() : found->second.host;
}

// Both pointers point into script_ and the cursor map, so a push that grows the same vector can
// move its elements; callers look the list up again after every wait.
FakeTransport::StepList FakeTransport::stepsFor(HINTERNET webSocket) {
    const std::u16string host = hostOf(webSocket);
    const auto own = script_.receivesByHost.find(host);
    if (own == script_.receivesByHost.end()) return {&script_.receives, &nextReceive_};
    return {&own->second, &nextReceiveByHost_[host]};
}

// A closed handle, or one of another kind, counts as not open; for example, a session passed where
// a request is expected.
bool FakeTransport::isOpen(HINTERNET handle, HandleKind kind) const {
    const auto found = handles_.find(handle);
    return found != handles_.end() && !found->second.closed && found->second.kind == kind;
}

// The arguments are recorded before beginCall, so tests can check them even when the call is
// scripted to fail.
HINTERNET FakeTransport::open(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                              DWORD flags) {
    std::unique_lock<std::mutex> lock(mutex_);
    record_.userAgent = copyText(userAgent);
    record_.accessType = accessType;
    record_.proxyArgumentsNull = proxy == nullptr && bypass == nullptr;
    record_.openFlags = flags;
    if (!beginCall(Operation::Open, lock)) return nullptr;
    return newHandle(HandleKind::Session);
}

HINTERNET FakeTransport::connect(HINTERNET session, LPCWSTR host, INTERNET_PORT port) {
    std::unique_lock<std::mutex> lock(mutex_);
    record_.host = copyText(host);
    record_.port = port;
    // Fails either when the script says so or when the session handle is not an open session;
    // either way the call is logged.
    if (!beginCall(Operation::Connect, lock) || !isOpen(session, HandleKind::Session)) {
        return nullptr;
    }
    return newHandle(HandleKind::Connection, record_.host);
}

HINTERNET FakeTransport::openRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR path,
                                     bool defaultsNull, DWORD flags) {
    std::unique_lock<std::mutex> lock(mutex_);
    record_.verb = copyText(verb);
    record_.path = copyText(path);
    record_.requestDefaultsNull = defaultsNull;
    record_.requestFlags = flags;
    if (!beginCall(Operation::OpenRequest, lock) || !isOpen(connection, HandleKind::Connection)) {
        return nullptr;
    }
    return newHandle(HandleKind::Request, hostOf(connection));
}

// queryOption never goes through beginCall, so it adds nothing to calls and does not move the
// failOperationNumber count. It answers only the buffered-message option, on an open WebSocket,
// with room for a DWORD.
BOOL FakeTransport::queryOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD* length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!script_.answersMessageBuffered || option != WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED ||
        !isOpen(handle, HandleKind::WebSocket) || !buffer || !length || *length < sizeof(DWORD)) {
        SetLastError(ERROR_WINHTTP_INVALID_OPTION);
        return FALSE;
    }
    // Ready when the next receive returns at once and ends a message (or the connection): a
    // fragment would leave the worker waiting for the rest.
    const StepList list = stepsFor(handle);
    // alwaysBuffered forces an answer of 1. Otherwise an empty list answers 0, as does an
    // untilClosed step, since that step only returns once the handle is closed.
    bool ready = script_.alwaysBuffered;
    if (!ready && *list.next < list.steps->size()) {
        const ReceiveStep& next = (*list.steps)[*list.next];
        ready = !next.untilClosed && next.type != WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE &&
                next.type != WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
    }
    const DWORD answer = ready ? 1 : 0;
    // Counts the answers of 1 only.
    record_.bufferedAnswers += ready ? 1 : 0;
    std::memcpy(buffer, &answer, sizeof answer);
    *length = sizeof answer;
    return TRUE;
}

// WebSocket handles log (option, value) pairs; the value is read only when the length is exactly
// one DWORD, otherwise it is 0. These calls fail when refuseWebSocketOptions is set. Any other
// handle overwrites the single recorded option and succeeds only on an open request.
BOOL FakeTransport::setOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (isOpen(handle, HandleKind::WebSocket)) {
        DWORD value = 0;
        if (buffer && length == sizeof value) std::memcpy(&value, buffer, sizeof value);
        record_.webSocketOptions.emplace_back(option, value);
        return beginCall(Operation::SetOption, lock) && !script_.refuseWebSocketOptions;
    }
    record_.option = option;
    record_.optionBufferEmpty = !buffer && length == 0;
    return beginCall(Operation::SetOption, lock) && isOpen(handle, HandleKind::Request);
}

// substr caps the count at the text's length, so a length larger than the text, such as (DWORD)-1,
// keeps all of it.
BOOL FakeTransport::addRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length,
                                      DWORD modifiers) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::u16string text = copyText(headers);
    record_.addedHeaders = text.substr(0, length);
    record_.addHeadersModifiers = modifiers;
    return beginCall(Operation::AddRequestHeaders, lock) && isOpen(request, HandleKind::Request);
}

// Only the custom query of Sec-WebSocket-Protocol has scripted answers; any other name is absent.
BOOL FakeTransport::queryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                                 DWORD* bufferLength, DWORD* index) {
    // Follows the usual two-call pattern. A null or short buffer gets the needed byte count,
    // terminator included. A large enough buffer gets the value with its terminator, but the
    // reported length leaves the terminator out: "chat" needs 10 bytes and reports 8. Each success
    // advances *index, so repeated calls walk through responseProtocols.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!beginCall(Operation::QueryHeaders, lock) || !isOpen(request, HandleKind::Request) ||
        infoLevel != WINHTTP_QUERY_CUSTOM || !bufferLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD at = index ? *index : 0;
    if (copyText(name) != u"Sec-WebSocket-Protocol" || at >= script_.responseProtocols.size()) {
        SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    const std::u16string& value = script_.responseProtocols[at];
    const auto needed = static_cast<DWORD>((value.size() + 1) * sizeof(char16_t));
    if (!buffer || *bufferLength < needed) {
        *bufferLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *bufferLength = needed - sizeof(char16_t);
    if (index) ++*index;
    return TRUE;
}

BOOL FakeTransport::sendRequest(HINTERNET request) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Whether the call succeeds is fixed before the hold. The wait gives up mutex_, so other calls
    // run meanwhile, and a request closed during the hold makes the call fail.
    const bool succeeds = beginCall(Operation::SendRequest, lock);
    if (script_.holdHandshake) {
        changed_.wait_for(lock, waitLimit, [&] { return handshakeReleased_; });
    }
    if (!succeeds || !isOpen(request, HandleKind::Request)) {
        SetLastError(script_.sendRequestError);
        return FALSE;
    }
    return TRUE;
}

BOOL FakeTransport::receiveResponse(HINTERNET request) {
    std::unique_lock<std::mutex> lock(mutex_);
    return beginCall(Operation::ReceiveResponse, lock) && isOpen(request, HandleKind::Request);
}

// The request stays open; the new WebSocket takes over the request's host.
HINTERNET FakeTransport::completeUpgrade(HINTERNET request) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!beginCall(Operation::CompleteUpgrade, lock) || !isOpen(request, HandleKind::Request)) {
        return nullptr;
    }
    return newHandle(HandleKind::WebSocket, hostOf(request));
}

DWORD FakeTransport::receive(HINTERNET webSocket, PVOID buffer, DWORD size, DWORD* count,
                             WINHTTP_WEB_SOCKET_BUFFER_TYPE* type) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each call logs the size asked for. A scripted failure returns before any step is taken, so
    // the step stays for the next receive.
    ++record_.receiveCalls;
    record_.receiveSizes.push_back(size);
    const bool succeeds = beginCall(Operation::Receive, lock);
    const auto finish = [&](DWORD result) {
        ++record_.receivesReturned;
        emit("Receive returned");
        changed_.notify_all();
        return result;
    };
    if (!succeeds) return finish(ERROR_WINHTTP_CONNECTION_ERROR);
    // Closing the WebSocket, or its handle, ends a pending receive.
    const auto closed = [&] {
        return !isOpen(webSocket, HandleKind::WebSocket) || handles_[webSocket].closeSent;
    };
    // Looked up again after each wake-up: a push may add the host's own list meanwhile.
    const auto available = [&] {
        const StepList list = stepsFor(webSocket);
        return *list.next < list.steps->size();
    };
    const auto nextStep = [&]() -> const ReceiveStep& {
        const StepList list = stepsFor(webSocket);
        return (*list.steps)[*list.next];
    };
    const auto takeStep = [&]() -> const ReceiveStep& {
        const StepList list = stepsFor(webSocket);
        return (*list.steps)[(*list.next)++];
    };
    changed_.wait_for(lock, waitLimit,
                      [&] { return closed() || (available() && !nextStep().untilClosed); });
    // An untilClosed step stays pending until the socket closes, then becomes this call's result.
    if (closed() && available() && nextStep().untilClosed) {
        // The scripted result of a receive that was pending when the handle was closed.
        const ReceiveStep& cut = takeStep();
        const std::size_t copied = std::min<std::size_t>(cut.bytes.size(), size);
        if (copied > 0) std::memcpy(buffer, cut.bytes.data(), copied);
        *count = static_cast<DWORD>(copied);
        *type = cut.type;
        return finish(cut.error);
    }
    // The socket closed, or the limit passed with nothing to deliver. The script chooses between a
    // close buffer with success and the errorWhenClosed code.
    if (closed() || !available()) {
        *count = 0;
        if (script_.closeEndsWithCloseBuffer) {
            *type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
            return finish(0);
        }
        return finish(script_.errorWhenClosed);
    }
    const ReceiveStep& next = takeStep();
    // Bytes past size are dropped, not kept for the next call. A nonzero reportedCount replaces
    // the count: 5 bytes into size 3 copy 3 and report 3 unless reportedCount says otherwise.
    const std::size_t copied = std::min<std::size_t>(next.bytes.size(), size);
    if (copied > 0) std::memcpy(buffer, next.bytes.data(), copied);
    *count = next.reportedCount ? next.reportedCount : static_cast<DWORD>(copied);
    *type = next.type;
    return finish(next.error);
}

DWORD FakeTransport::send(HINTERNET webSocket, WINHTTP_WEB_SOCKET_BUFFER_TYPE type, PVOID bytes,
                          DWORD count) {
    // The payload is logged before the checks, so sends that fail still show in sends and
    // sendHosts.
    std::chrono::milliseconds delay;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        record_.sends.emplace_back(type, std::string(static_cast<const char*>(bytes), count));
        record_.sendHosts.push_back(hostOf(webSocket));
        if (!beginCall(Operation::Send, lock)) return ERROR_WINHTTP_CONNECTION_ERROR;
        if (!isOpen(webSocket, HandleKind::WebSocket)) return ERROR_INVALID_HANDLE;
        delay = script_.sendDelay;
    }
    // The delay runs without the lock, so receives and closes go on during a slow send. sendResult
    // is read after the sleep, so it reflects the script at that moment.
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.sendResult;
}

DWORD FakeTransport::closeWebSocket(HINTERNET webSocket, USHORT status) {
    std::chrono::milliseconds delay;
    {
        // The status and its event line are logged before beginCall, whose result is not checked
        // here; only a handle that is not an open WebSocket makes the call fail.
        std::unique_lock<std::mutex> lock(mutex_);
        record_.closeStatuses.push_back(status);
        emit("WebSocketClose " + std::to_string(status));
        beginCall(Operation::WebSocketClose, lock);
        if (!isOpen(webSocket, HandleKind::WebSocket)) return ERROR_INVALID_HANDLE;
        // Setting closeSent makes closed() true for a receive pending on this socket, which then
        // ends as the receive code describes.
        handles_[webSocket].closeSent = true;
        changed_.notify_all();
        delay = script_.webSocketCloseDelay;
    }
    std::this_thread::sleep_for(delay);
    return 0;
}

DWORD FakeTransport::queryCloseStatus(HINTERNET webSocket, USHORT* status, PVOID reason,
                                      DWORD reasonLength, DWORD* reasonLengthConsumed) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The checks run in a fixed order: scripted failure, handle, then out-parameters. Without a
    // scripted serverClose the call returns ERROR_INVALID_OPERATION, and a reason longer than
    // reasonLength returns ERROR_INSUFFICIENT_BUFFER with nothing copied.
    if (!beginCall(Operation::QueryCloseStatus, lock)) return ERROR_WINHTTP_CONNECTION_ERROR;
    if (!isOpen(webSocket, HandleKind::WebSocket)) return ERROR_INVALID_HANDLE;
    if (!status || !reasonLengthConsumed) return ERROR_INVALID_PARAMETER;
    if (!script_.serverClose) return ERROR_INVALID_OPERATION;
    const std::string& text = script_.serverClose->reason;
    if (text.size() > reasonLength) return ERROR_INSUFFICIENT_BUFFER;
    if (!text.empty()) std::memcpy(reason, text.data(), text.size());
    *status = script_.serverClose->code;
    *reasonLengthConsumed = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

BOOL FakeTransport::closeHandle(HINTERNET handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Logged even when the handle is unknown or already closed. Such a second close fails, while
    // the entry stays marked closed, so hostOf still finds its host.
    beginCall(Operation::CloseHandle, lock);
    const auto found = handles_.find(handle);
    if (found == handles_.end() || found->second.closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    found->second.closed = true;
    record_.closedHandles.push_back({found->second.kind, handle});
    emit(std::string("CloseHandle ") + kindName(found->second.kind));
    changed_.notify_all();
    return TRUE;
}

}  // namespace fake

using fake::FakeTransport;

// Each function forwards to the single instance; any argument not passed on is ignored by the
// double.
HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                      DWORD flags) {
    return FakeTransport::instance().open(userAgent, accessType, proxy, bypass, flags);
}
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR host, INTERNET_PORT port, DWORD) {
    return FakeTransport::instance().connect(session, host, port);
}
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR path, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
    // True only when version, referrer and accept types are all null.
    const bool defaultsNull = !version && !referrer && !acceptTypes;
    return FakeTransport::instance().openRequest(connection, verb, path, defaultsNull, flags);
}
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    return FakeTransport::instance().setOption(handle, option, buffer, length);
}
BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD* length) {
    return FakeTransport::instance().queryOption(handle, option, buffer, length);
}
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
    return FakeTransport::instance().addRequestHeaders(request, headers, length, modifiers);
}
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         DWORD* bufferLength, DWORD* index) {
    return FakeTransport::instance().queryHeaders(request, infoLevel, name, buffer, bufferLength,
                                                  index);
}
// Extra headers and optional request data are not examined; only the request handle reaches the
// transport.
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
    return FakeTransport::instance().sendRequest(request);
}
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID) {
    return FakeTransport::instance().receiveResponse(request);
}
HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, DWORD_PTR) {
    return FakeTransport::instance().completeUpgrade(request);
}
DWORD WinHttpWebSocketReceive(HINTERNET webSocket, PVOID buffer, DWORD size, DWORD* count,
                              WINHTTP_WEB_SOCKET_BUFFER_TYPE* type) {
    return FakeTransport::instance().receive(webSocket, buffer, size, count, type);
}
DWORD WinHttpWebSocketSend(HINTERNET webSocket, WINHTTP_WEB_SOCKET_BUFFER_TYPE type, PVOID bytes,
                           DWORD count) {
    return FakeTransport::instance().send(webSocket, type, bytes, count);
}
// Only the status is passed on; the reason buffer and its length are not recorded.
DWORD WinHttpWebSocketClose(HINTERNET webSocket, USHORT status, PVOID, DWORD) {
    return FakeTransport::instance().closeWebSocket(webSocket, status);
}
DWORD WinHttpWebSocketQueryCloseStatus(HINTERNET webSocket, USHORT* status, PVOID reason,
                                       DWORD reasonLength, DWORD* reasonLengthConsumed) {
    return FakeTransport::instance().queryCloseStatus(webSocket, status, reason, reasonLength,
                                                      reasonLengthConsumed);
}
BOOL WinHttpCloseHandle(HINTERNET handle) {
    return FakeTransport::instance().closeHandle(handle);
}
