// The operations that do network work (the handshake, then the WebSocket), and closing handles.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/linux/api/handle_table.h"
#include "transport/linux/api/operation_guard.h"
#include "transport/linux/api/upgrade_request_handle.h"
#include "transport/linux/api/utf16_to_utf8.h"
#include "transport/linux/channel/websocket_channel.h"
#include "transport/protocol/upgrade_request.h"
#include "transport/winhttp_api.h"

using namespace wsbridge::transport;

namespace {

// Turns an error number into the BOOL result. ERROR_SUCCESS gives TRUE and leaves the thread's
// last error as it was. Any other number is stored with SetLastError and gives FALSE, so the
// callers below can pass a lookup's or a handle method's error straight through.
BOOL succeedOrSetLastError(DWORD error) {
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

// The headers length that stands for "up to the terminating NUL".
inline constexpr DWORD untilTerminator = static_cast<DWORD>(-1);

}  // namespace

// Parsed fields are appended to the request handle. addHeaders refuses them once the handle has
// left its Opened or UpgradeAsked stage, so headers must be added before WinHttpSendRequest.
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                              DWORD modifiers) {
    return guardLastError<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        const auto handle = findHandleOf<UpgradeRequestHandle>(request, error);
        // When the handle is missing or of another kind, the lookup's error number is what this
        // call reports.
        if (!handle) return succeedOrSetLastError(error);
        // Adding is the one modification there is: nothing is replaced or merged.
        if (!headers || (modifiers != 0 && modifiers != WINHTTP_ADDREQ_FLAG_ADD)) {
            return succeedOrSetLastError(ERROR_INVALID_PARAMETER);
        }
        // With a length, the text need not end with a NUL: only that many units are read.
        const std::u16string text = headersLength == untilTerminator
                                        ? std::u16string(headers)
                                        : std::u16string(headers, headersLength);
        // Stays empty when conversion or parsing fails; the check below reports that as an invalid
        // header.
        std::optional<std::vector<wsbridge::protocol::HeaderField>> fields;
        // Needed because a counted length can take in an embedded NUL. Without this check, c_str()
        // would end the conversion there, and only the text before it would be parsed.
        if (text.find(u'\0') == std::u16string::npos) {  // a NUL can be in no header
            const std::optional<std::string> utf8 = utf8FromUtf16(text.c_str());
            if (utf8) fields = wsbridge::protocol::parseHeaderLines(*utf8);
        }
        // A parse failure and a field that checkExtraHeaders refuses end the same way, so nothing
        // from this call is added.
        if (!fields || wsbridge::protocol::checkExtraHeaders(*fields) !=
                           wsbridge::protocol::ProtocolError::None) {
            return succeedOrSetLastError(ERROR_WINHTTP_INVALID_HEADER);
        }
        // The fields are moved into the handle only after every check has passed.
        return succeedOrSetLastError(handle->addHeaders(std::move(*fields)));
    });
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR) {
    return guardLastError<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        const auto handle = findHandleOf<UpgradeRequestHandle>(request, error);
        if (!handle) return succeedOrSetLastError(error);
        // No extra headers and no body: the upgrade request is a bare GET.
        if (headers || headersLength || optional || optionalLength || totalLength) {
            return succeedOrSetLastError(ERROR_INVALID_PARAMETER);
        }
        // send refuses unless WinHttpSetOption asked for the upgrade first. It makes the client
        // key, opens the stream (through a proxy and TLS as recorded) and writes the request. Any
        // failure leaves the handle Failed, so a retry returns ERROR_INVALID_OPERATION.
        return succeedOrSetLastError(handle->send());
    });
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
    return guardLastError<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        const auto handle = findHandleOf<UpgradeRequestHandle>(request, error);
        if (!handle) return succeedOrSetLastError(error);
        if (reserved) return succeedOrSetLastError(ERROR_INVALID_PARAMETER);
        // Succeeds only after a successful send. A complete HTTP answer that is not an upgrade
        // still succeeds here; WinHttpWebSocketCompleteUpgrade is what fails on it.
        return succeedOrSetLastError(handle->receiveResponse());
    });
}

// Only WINHTTP_QUERY_CUSTOM: the value of the response's header `name`, widened byte for byte
// (HTTP field values are Latin-1 at most), NUL-terminated; `index` picks among repeated headers
// and moves to the next one on success.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         DWORD* bufferLength, DWORD* index) {
    return guardLastError<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        const auto handle = findHandleOf<UpgradeRequestHandle>(request, error);
        if (!handle) return succeedOrSetLastError(error);
        if (infoLevel != WINHTTP_QUERY_CUSTOM || !name || !bufferLength) {
            return succeedOrSetLastError(ERROR_INVALID_PARAMETER);
        }
        const std::optional<std::string> wanted = utf8FromUtf16(name);
        if (!wanted) return succeedOrSetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
        std::string value;
        // A null index asks for the first occurrence of the header.
        error = handle->queryHeader(*wanted, index ? *index : 0, value);
        if (error != ERROR_SUCCESS) return succeedOrSetLastError(error);
        const std::u16string wide(value.begin(), value.end());
        // The length includes the terminator: a 5-byte value needs (5 + 1) * 2 = 12 bytes.
        const auto needed = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
        // A null buffer is a size probe: the caller learns the 12 bytes needed and calls again.
        if (!buffer || *bufferLength < needed) {
            *bufferLength = needed;
            return succeedOrSetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
        // On success the reported length leaves out the terminator: 10 for the example value,
        // against the 12 reported when the buffer is too small.
        std::memcpy(buffer, wide.c_str(), needed);
        *bufferLength = needed - sizeof(char16_t);
        // The index advances only on success, so a caller can loop until
        // ERROR_WINHTTP_HEADER_NOT_FOUND to read every repeated header.
        if (index) ++*index;
        return TRUE;
    });
}

HINTERNET WinHttpWebSocketCompleteUpgrade(HINTERNET request, DWORD_PTR) {
    return guardLastError<HINTERNET>(nullptr, [&]() -> HINTERNET {
        DWORD error = ERROR_SUCCESS;
        const auto handle = findHandleOf<UpgradeRequestHandle>(request, error);
        std::shared_ptr<WebSocketChannel> channel;
        // completeUpgrade requires the Answered stage and an accepted upgrade. It moves the stream
        // and any frame bytes that followed the response into the channel, so a second call fails.
        if (handle) channel = handle->completeUpgrade(error);
        if (!channel) {
            SetLastError(error);
            return nullptr;
        }
        // The channel gets a handle of its own, distinct from the request handle it came from.
        return registerHandle(std::move(channel));
    });
}

DWORD WinHttpWebSocketReceive(HINTERNET webSocket, PVOID buffer, DWORD bufferLength,
                              DWORD* bytesRead, WINHTTP_WEB_SOCKET_BUFFER_TYPE* bufferType) {
    return guardErrorCode([&]() -> DWORD {
        // The worker's thread, once per piece received: no lock of the table while it is open.
        const RepeatedLookup found(webSocket, WebSocketChannel::handleKind);
        auto* const channel = found.as<WebSocketChannel>();
        if (!channel) return found.error();
        // The output pointers are checked after the lookup, so a bad handle is reported before bad
        // arguments.
        if (!bytesRead || !bufferType) return ERROR_INVALID_PARAMETER;
        return channel->receive(buffer, bufferLength, *bytesRead, *bufferType);
    });
}

DWORD WinHttpWebSocketSend(HINTERNET webSocket, WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType,
                           PVOID buffer, DWORD bufferLength) {
    return guardErrorCode([&]() -> DWORD {
        DWORD error = ERROR_SUCCESS;
        const auto channel = findHandleOf<WebSocketChannel>(webSocket, error);
        if (!channel) return error;
        // The error number comes back directly, without touching the thread's last error.
        return channel->send(bufferType, buffer, bufferLength);
    });
}

DWORD WinHttpWebSocketClose(HINTERNET webSocket, USHORT status, PVOID reason, DWORD reasonLength) {
    return guardErrorCode([&]() -> DWORD {
        DWORD error = ERROR_SUCCESS;
        const auto channel = findHandleOf<WebSocketChannel>(webSocket, error);
        if (!channel) return error;
        return channel->close(status, reason, reasonLength);
    });
}

DWORD WinHttpWebSocketQueryCloseStatus(HINTERNET webSocket, USHORT* status, PVOID reason,
                                       DWORD reasonLength, DWORD* reasonLengthConsumed) {
    return guardErrorCode([&]() -> DWORD {
        DWORD error = ERROR_SUCCESS;
        const auto channel = findHandleOf<WebSocketChannel>(webSocket, error);
        if (!channel) return error;
        // The reason buffer may be null only when reasonLength is 0, so a caller can ask for the
        // status alone.
        if (!status || !reasonLengthConsumed || (reasonLength > 0 && !reason)) {
            return ERROR_INVALID_PARAMETER;
        }
        return channel->queryCloseStatus(*status, reason, reasonLength, *reasonLengthConsumed);
    });
}

// Only WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED, on a WebSocket handle: a DWORD.
BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD* bufferLength) {
    return guardLastError<BOOL>(FALSE, [&]() -> BOOL {
        const RepeatedLookup found(handle, WebSocketChannel::handleKind);
        auto* const channel = found.as<WebSocketChannel>();
        if (!channel) return succeedOrSetLastError(found.error());
        if (option != WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED) {
            return succeedOrSetLastError(ERROR_WINHTTP_INVALID_OPTION);
        }
        if (!bufferLength) return succeedOrSetLastError(ERROR_INVALID_PARAMETER);
        // A null or short buffer is answered with the size needed, sizeof(DWORD) = 4 bytes.
        if (!buffer || *bufferLength < sizeof(DWORD)) {
            *bufferLength = sizeof(DWORD);
            return succeedOrSetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
        // The channel's flag is reported as 1 or 0.
        const DWORD buffered = channel->messageBuffered() ? 1 : 0;
        std::memcpy(buffer, &buffered, sizeof buffered);
        *bufferLength = sizeof buffered;
        return TRUE;
    });
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    return guardLastError<BOOL>(FALSE, [&]() -> BOOL {
        // A handle that unregisterHandle does not find gives ERROR_INVALID_HANDLE; otherwise the
        // call succeeds.
        return succeedOrSetLastError(unregisterHandle(handle) ? ERROR_SUCCESS
                                                              : ERROR_INVALID_HANDLE);
    });
}
