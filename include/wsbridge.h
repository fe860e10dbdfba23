/*
 * wsbridge: WebSocket client connections for a host program, through flat functions: the
 * seven of the original interface, and four beside them (WsWaitForMessage, WsGetMessageLength,
 * WsGetCloseStatus, WsConnectWithHeaders), which act on one default connection; and a family of
 * eleven more (WsOpen ... WsCloseStatus, below them) for many connections at once, each named by
 * an id, with binary messages and options. A host that uses only the seven sees no change.
 *
 * The host polls or waits. A background worker thread performs the handshake and all
 * receiving, and queues whole text messages; the host drains the queue with WsHasMessages /
 * WsReadMessage, or waits for it with WsWaitForMessage. Sending happens on the calling thread.
 * One default connection per process: a new WsConnect replaces the previous one, and unloading
 * the library ends it (and every connection opened by id).
 *
 * Strings passed in are NUL-terminated UTF-16. Strings handed back are written into buffers the
 * host owns, given with their capacity in bytes, and are always NUL-terminated when the call
 * writes to them. A null buffer or a capacity below 1 makes a call return 0 and write nothing.
 * No function reports failure other than through its result; nothing is thrown across this
 * interface and nothing calls back into the host.
 *
 * Threads: WsConnect, WsConnectWithHeaders and WsDisconnect are called from one host thread at a
 * time. The other functions may be called from any thread at any time.
 *
 * Time: every call returns within a bound, given with each function. The bounds are those of the
 * Linux build, whose transport is this library's own; on Windows the platform's WinHTTP sets the
 * network waits. A name lookup that has no answer after 10 s fails the handshake, and a call
 * that ends a connection does not wait for a lookup under way: the lookup is given up at once.
 *
 * A host loop that waits instead of polling:
 *
 *     if (WsConnect(host, port, path, 1)) {
 *         while (WsWaitForMessage(-1)) {            // 0 once the connection has ended
 *             int32_t length = WsGetMessageLength();
 *             char* buffer = malloc(length + 1);     // sized to the message: nothing is cut
 *             WsReadMessage(buffer, length + 1);
 *             ...
 *         }
 *         char reason[124];
 *         int32_t code = WsGetCloseStatus(reason, sizeof reason);   // e.g. 1000, 1006
 *     }
 */
#ifndef WSBRIDGE_H
#define WSBRIDGE_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t WsChar16; /* UTF-16 code unit */
#define WSBRIDGE_CALL __stdcall
#if defined(WSBRIDGE_BUILDING_LIBRARY)
#define WSBRIDGE_API __declspec(dllexport)
#else
#define WSBRIDGE_API __declspec(dllimport)
#endif
#else
#if defined(__cplusplus)
typedef char16_t WsChar16; /* UTF-16 code unit */
#else
typedef uint_least16_t WsChar16; /* UTF-16 code unit */
#endif
#define WSBRIDGE_CALL
#define WSBRIDGE_API __attribute__((visibility("default")))
#endif

/* Values returned by WsGetStatus. */
enum {
    WS_STATUS_DISCONNECTED = 0, /* no connection and no handshake under way */
    WS_STATUS_CONNECTING = 1,   /* handshake under way */
    WS_STATUS_CONNECTED = 2,    /* messages can be sent and are being received */
    WS_STATUS_ERROR = 3         /* the last connection attempt failed; WsGetLastError says where */
};

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts connecting to host:port/path, over TLS when secure is nonzero. Any previous connection
 * is ended first, as WsDisconnect ends it (a handshake under way is waited for, its name lookup
 * is not). Clears the message queue.
 * Returns 1 once the worker thread has started; the handshake's outcome shows later through
 * WsGetStatus and WsGetLastError. Returns 0 only when no worker could be started (status 3).
 * host and path may be null (taken as empty); they are copied, not kept.
 * The port is used as its low 16 bits.
 * Bound: as WsDisconnect's for ending the previous connection; starting the worker does not wait.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsConnect(const WsChar16* host, int32_t port,
                                             const WsChar16* path, int32_t secure);

/*
 * Ends the connection: sends a close with status 1000, stops and joins the worker, and sets the
 * status to 0. Harmless when nothing is connected. While a handshake is under way it waits for
 * that handshake to end, but not for its name lookup: a lookup under way is given up, and the
 * handshake then fails at once. Returns the status that stood just before it stored 0 (normally 0, or 3
 * after a failed handshake). Messages already queued stay readable until the next WsConnect.
 * Bound: while connected, a WsSendMessage in progress on another thread is let finish first (it
 * holds the connection while it sends), up to its 10 s, then the close takes at most 1 s; during a
 * handshake, that handshake's own bounds (10 s per address to connect, 10 s for TLS, 10 s for the
 * upgrade), except that a name lookup under way is not waited for: it is given up at once.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsDisconnect(void);

/*
 * Returns the current status (WS_STATUS_*). Never blocks.
 * Status 2 stands while the server shows life. The Linux library pings a server that has sent
 * nothing for 20 s, and one that then sends nothing at all for 20 s more is taken for gone: the
 * status becomes 0 with "WebSocketReceive failed (Error 12002)", 40 s after the server's last
 * frame. A server whose machine is gone is noticed sooner, when TCP gives up on the ping 10 s
 * after it went out: "WebSocketReceive failed (Error 12030)". On Windows, WinHTTP's own
 * keep-alive applies instead (docs/windows.md).
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsGetStatus(void);

/*
 * Copies the latest status or error text ("Connected", "Server closed WebSocket connection", a
 * failing handshake step, ...) into buffer, cut to capacity - 1 bytes and NUL-terminated.
 * Returns the number of bytes written before the terminating 0. Reading does not clear it.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsGetLastError(char* buffer, int32_t capacity);

/*
 * Sends text (NUL-terminated UTF-16) as one text message, converted to UTF-8, on the calling
 * thread. Returns 1 when the transport accepted the whole message, else 0: for a null or empty
 * text, when not connected, or when the send failed (a failed send changes neither the status nor
 * the last-error text). Blocks for as long as the send takes.
 * Bound: 10 s for the send (a server that stops reading cannot hold it longer); a send already in
 * progress on another thread is let finish first, within its own 10 s.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsSendMessage(const WsChar16* text);

/*
 * Returns 1 if at least one received message is queued, else 0.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsHasMessages(void);

/*
 * Removes the oldest queued message and copies its raw bytes (UTF-8 as the server sent them)
 * into buffer, followed by a 0 byte. A message of capacity bytes or more is cut to capacity - 1
 * bytes and its rest is lost. Returns the number of message bytes written; the result, not the
 * terminator, tells the length, since a message may contain 0 bytes. An empty queue gives 0 and
 * an empty text in buffer; a null buffer or capacity below 1 gives 0 and leaves the queue alone.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsReadMessage(char* buffer, int32_t capacity);

/*
 * Waits until at least one message is queued and returns 1, at once if one already is.
 * Returns 0 when timeoutMs milliseconds pass with the queue empty; a timeout of 0 never blocks
 * (the same answer as WsHasMessages), and a negative timeout waits without a time limit.
 * Returns 0 at once when the queue is empty and no connection is open or being opened (from
 * WsConnect until that connection has ended), and wakes with 0 when the connection it waits on
 * ends: a server close, a receive failure, a failed handshake, WsDisconnect or WsConnect on
 * another thread, or unloading the library. So `while (WsWaitForMessage(-1)) { read }` ends
 * with its connection. Any number of threads may wait at once; a message wakes them all (one of
 * them may then find the queue emptied by another and go on waiting). No busy waiting.
 * Bound: timeoutMs; without a time limit, the end of the connection, which comes within its
 * handshake's bounds (see WsDisconnect) or, once it is open, when it breaks, closes or is ended.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsWaitForMessage(int32_t timeoutMs);

/*
 * Returns the length in bytes of the message WsReadMessage would return next, or -1 when the
 * queue is empty. A buffer of that length + 1 holds it whole. A length above 2147483646, which
 * no capacity can hold, is reported as 2147483647.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsGetMessageLength(void);

/*
 * Tells how the last connection ended. Returns 0 from WsConnect until that connection has ended
 * (and before any connection). Once it has ended: the code of the server's close frame (1000 to
 * 4999); 1005 when its close frame carried no code; 1006 when no close frame came from the
 * server (a broken or reset connection, a protocol failure, a failed handshake, our close not
 * answered in time). After WsDisconnect the server's answer to our close counts (normally 1000).
 * Copies the server's close reason (UTF-8 as sent, at most 123 bytes) into reason, cut to
 * capacity - 1 bytes and NUL-terminated; an empty text when there was none. A null reason or a
 * capacity below 1 returns the code and writes nothing.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsGetCloseStatus(char* reason, int32_t capacity);

/*
 * WsConnect with extra headers on the upgrade request: headers is NUL-terminated UTF-16 text of
 * lines "Name: value" separated by CR LF (a final CR LF is optional). Null or empty means none:
 * exactly WsConnect. The text is copied; a later WsConnect sends no headers.
 * Returns 0 and changes nothing (the current connection, the status and the status text stay as
 * they were) when the text is refused: a line without a colon; a name that is not an HTTP token;
 * a CR, LF or any character other than printable ASCII and tab in a name or value; more than
 * 8192 characters; a header the handshake writes itself (Host, Upgrade, Connection,
 * Sec-WebSocket-Key, Sec-WebSocket-Version, Sec-WebSocket-Accept, Sec-WebSocket-Extensions,
 * Content-Length, Transfer-Encoding, User-Agent); a Sec-WebSocket-Protocol value that is not a
 * comma-separated list of tokens. Otherwise as WsConnect.
 * Sec-WebSocket-Protocol offers subprotocols: the server must select exactly one of those
 * offered, or the handshake fails with "WinHttpWebSocketCompleteUpgrade failed" (status 3).
 * Bound: as WsConnect's; a refused text returns at once.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsConnectWithHeaders(const WsChar16* host, int32_t port,
                                                        const WsChar16* path, int32_t secure,
                                                        const WsChar16* headers);

/*
 * The family of connections by id. Beside the one default connection of the functions above, a
 * host may open many connections at once, each named by an id that WsOpen returns. The default
 * connection and these are independent: WsConnect, WsDisconnect and the reads above never touch
 * a connection opened by id, and none of the functions below touches the default one.
 *
 * Every function below may be called from any thread at any time, with any id. An id that WsOpen
 * never returned, or that WsClose has closed, is unknown: each function then gives the result it
 * names for an unknown id. A thread that uses an id while another closes it either completes on
 * that connection or gets the unknown-id result; never another connection's data. Ids are never
 * reused while the library stays loaded.
 *
 * Limits: at most WS_MAX_CONNECTIONS connections opened by id at once (each has a worker thread
 * of its own, as the default one does); the system's limits (threads, descriptors) may make an
 * attempt fail earlier, as status 3. Unloading the library ends every connection as WsClose does,
 * all of them in parallel: with many open it takes about one connection's close bound, not the
 * sum. (The Windows DLL ends them one after another: see docs/windows.md.)
 *
 * Messages: text messages are queued as the server's raw UTF-8 bytes, binary ones (with the
 * option binary=1) as their bytes; WsNextType tells them apart. Sends take exact lengths, so an
 * empty message and one with NUL bytes can be sent.
 *
 * A host loop over two connections:
 *
 *     int32_t ids[2] = { WsOpen(host, port, u"/a", 1, NULL, NULL),
 *                        WsOpen(host, port, u"/b", 1, NULL, u"binary=1") };
 *     for (int32_t id; (id = WsWait(ids, 2, -1)) > 0; ) {   // 0 once one has ended
 *         int32_t length = WsNextLength(id);
 *         char* buffer = malloc(length + 1);
 *         WsRead(id, buffer, length + 1);           // WsNextType(id) before it: 1 text, 2 binary
 *         ...
 *     }
 *     WsClose(ids[0]);
 *     WsClose(ids[1]);
 */
#define WS_MAX_CONNECTIONS 1024

/*
 * Creates a connection and starts connecting to host:port/path, over TLS when secure is nonzero,
 * with the extra request headers of headers (as WsConnectWithHeaders takes them; null or empty:
 * none) and the options of options (below; null or empty: every default). host and path are
 * taken as WsConnect takes them (copied; null is empty); a host or path that cannot be used
 * shows as status 3 with its text, as for WsConnect.
 * Returns the connection's id, above 0, once its worker thread has started; the handshake's
 * outcome shows later through WsStatus and WsError (right after WsOpen the status may still read
 * 0). Returns 0, with nothing created, when the headers or the options are refused, when
 * WS_MAX_CONNECTIONS connections are open, or when no worker could be started. The connection
 * counts as open (WsWait waits for it) from WsOpen until it has ended.
 *
 * options: NUL-terminated UTF-16 text of name=value pairs separated by ';', spaces around names
 * and values allowed. Names are lower case; values are decimal digits only. An unknown name, a
 * repeated name, a value out of range or not a decimal number, or a non-empty pair without '='
 * refuses the whole WsOpen; an empty pair (as after a final ';') is ignored.
 *   binary            0 or 1 (default 0): 1 queues binary messages (type 2); 0 drops them
 *                     without disturbing the text messages around them, as the default
 *                     connection does.
 *   max_message_size  bytes, 0 to 2147483647 (default 67108864; 0: no limit). A message that
 *                     grows past it (a dropped binary one included) is not queued and ends the
 *                     connection: close code 1009 to the server (RFC 6455 7.4.1), status 0, the
 *                     text "Message larger than max_message_size", WsCloseStatus 1009. The
 *                     worker holds at most the limit plus 64 KiB of the message.
 *   ping_interval_ms  0 to 2147483647 (default 20000): after this long without anything
 *                     received a ping goes out; 0 sends none.
 *   ping_timeout_ms   0 to 2147483647 (default 20000): when nothing at all arrives within this
 *                     long after a ping, the connection ends as a broken one, at once and
 *                     without a close handshake: status 0, "WebSocketReceive failed (Error
 *                     12002)", close status 1006. 0 awaits no answer.
 *                     On Windows the platform sends the pings itself, at an interval of at
 *                     least 15 s (a shorter one is raised to 15 s; 0 may be refused there, and
 *                     the platform's own interval then stays), and cannot time out an answer:
 *                     ping_timeout_ms is not enforced there.
 * Bound: returns once the worker has started; it does not wait for the handshake.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsOpen(const WsChar16* host, int32_t port, const WsChar16* path,
                                          int32_t secure, const WsChar16* headers,
                                          const WsChar16* options);

/*
 * Ends the connection as WsDisconnect ends the default one (a close with status 1000 to the
 * server, the worker joined), discards what is queued and frees the id: from then on every call
 * with it gets the unknown-id result, and threads waiting on it in WsWait wake. Returns 1 when
 * the id was held (open, or ended and not yet closed), else 0.
 * Bound: as WsDisconnect's: a send in progress on another thread is let finish first (up to its
 * 10 s), then the close takes at most 1 s; during a handshake, that handshake's own bounds.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsClose(int32_t id);

/* The connection's status, 0 to 3 (WS_STATUS_*) as WsGetStatus; -1 for an unknown id. Never
 * blocks: the lookup of an id takes no lock. */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsStatus(int32_t id);

/*
 * As WsGetLastError, for this connection: its latest status or error text into buffer, cut to
 * capacity - 1 bytes and NUL-terminated; returns the bytes written. -1 for an unknown id, with an
 * empty text written when there is room.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsError(int32_t id, char* buffer, int32_t capacity);

/*
 * Sends exactly length bytes of UTF-8 as one text message, on the calling thread: an empty
 * message (length 0, utf8 may then be null) and NUL bytes are allowed. Returns 1 when the
 * transport took the whole message; 0 for ill-formed UTF-8 (RFC 6455 8.1: a text message is
 * UTF-8; overlong forms, surrogates and values above U+10FFFF are ill-formed), a negative
 * length, a null utf8 with length above 0, a connection that is not connected, a failed send, or
 * an unknown id. A failed send changes neither the status nor the text.
 * Bound: as WsSendMessage's: 10 s for the send, after a send in progress on another thread.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsSendText(int32_t id, const char* utf8, int32_t length);

/* As WsSendText, for one binary message of exactly length bytes (no UTF-8 check). */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsSendBinary(int32_t id, const void* data, int32_t length);

/*
 * Waits for a message on any of count connections. Returns the first id of the list, in list
 * order, that has a message queued, at once if one has; otherwise waits up to timeoutMs (0 never
 * blocks, negative waits without a time limit) and returns the id a message comes on. Returns 0
 * on time-out; at once when every listed connection has ended (or is unknown) with nothing
 * queued; and when a listed connection that was open when the wait began ends, or is closed by
 * WsClose on another thread, during the wait (WsStatus then tells which; waiting again with the
 * same list waits for the others). Returns -1 for a null ids with count above 0, or a negative
 * count; 0 at once for count 0. Any number of threads may wait at once, on overlapping lists; a
 * message wakes every thread waiting on its connection (one may then find it read by another
 * and go on waiting). No busy waiting, and while nobody waits a connection's worker makes no
 * system call to wake anyone.
 * Bound: timeoutMs; without a time limit, a message or the end of a listed connection.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsWait(const int32_t* ids, int32_t count, int32_t timeoutMs);

/*
 * The length in bytes of the message WsRead would return next; -1 when none is queued or for an
 * unknown id. Above 2147483646 it is reported as 2147483647.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsNextLength(int32_t id);

/* The type of the message WsRead would return next: 1 text, 2 binary; -1 when none is queued or
 * for an unknown id. Bound: as WsNextLength's. */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsNextType(int32_t id);

/*
 * As WsReadMessage, for this connection: removes the oldest message and copies its bytes into
 * buffer, cut to capacity - 1 bytes, followed by a 0 byte; returns the bytes written (0 when none
 * is queued). -1 for an unknown id, before any other check; a null buffer or a capacity below 1
 * returns 0 and leaves the queue alone.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsRead(int32_t id, void* buffer, int32_t capacity);

/*
 * As WsGetCloseStatus, for this connection: 0 until it has ended, then the server's close code
 * (1009 after a message over max_message_size; 1006 when no close frame came), with the reason
 * copied into reason as there. -1 for an unknown id, with an empty text written when there is
 * room.
 * Bound: a brief lock, held by others only to queue one message or to copy one out.
 */
WSBRIDGE_API int32_t WSBRIDGE_CALL WsCloseStatus(int32_t id, char* reason, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* WSBRIDGE_H */
