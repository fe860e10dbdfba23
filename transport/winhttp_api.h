// The transport operations the bridge and worker call, by their platform names. On Windows they
// are the platform's own WinHTTP and Win32 functions; elsewhere they are declared here and one of
// our implementations links in (the socket transport, or a scripted fake in unit tests).
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <winhttp.h>
#define WSBRIDGE_WIDE(text) L##text
#else
#define WSBRIDGE_WIDE(text) u##text
#include "transport/linux/api/winhttp_decls.h"
#endif

// Options of this library's own numbering, far outside the platform's range: WinHTTP refuses them
// (ERROR_WINHTTP_INVALID_OPTION), and a caller then goes on as it would without them; the Linux
// transport takes them. Both are for a WebSocket handle.
// Set: a DWORD, the milliseconds to wait for any frame after a ping before the connection is
// failed as a broken one (0: pings await no answer). RFC 6455 5.5.2.
inline constexpr DWORD WSBRIDGE_OPTION_WEB_SOCKET_PING_TIMEOUT = 0x57420001;
// Query: a DWORD, 1 when the next receive can complete a whole message at once from what is
// already buffered, else 0.
inline constexpr DWORD WSBRIDGE_OPTION_WEB_SOCKET_MESSAGE_BUFFERED = 0x57420002;
