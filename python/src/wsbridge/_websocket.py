"""Many WebSocket connections at once, each with its own id in the library (WsOpen ...), over
ctypes: text and binary messages, exact-length sends, per-connection options, and wait() over
several connections.

Each WebSocket is independent of the others and of the library's default connection
(Connection). receive() sleeps in the library (WsWait) until a message arrives and reads it into
a buffer of its own length (WsNextLength), with its type (WsNextType), so nothing is cut.
"""

from __future__ import annotations

import ctypes
import enum
import threading
import time
from typing import Dict, NamedTuple, Optional, Sequence, Tuple, Union

from ._common import (STATUS_CONNECTED, STATUS_CONNECTING, STATUS_DISCONNECTED,
                      WAIT_SLICE_SECONDS, Endpoint, Headers, WsBridgeError, close_status, header_text, status_text, utf16)
from ._library import Library, LibraryPath

LIVE_STATUSES = (STATUS_CONNECTING, STATUS_CONNECTED)  # the connection has not ended
UNKNOWN_ID = -1  # what the library's id-based functions return for an id it does not hold
LARGEST_LENGTH = 2**31 - 1  # a length or limit is a 32-bit signed count


class MessageType(enum.IntEnum):
    """The type of a received message, as WsNextType gives it."""
    TEXT = 1
    BINARY = 2


class Message(NamedTuple):
    """A received message: its type and its bytes exactly as the server sent them (a text's
    UTF-8 is checked by the library). Unpacks as (type, data)."""
    type: MessageType
    data: bytes

    def text(self) -> str:
        """The text of a text message. Raises ValueError for a binary one."""
        if self.type != MessageType.TEXT:
            raise ValueError("a binary message has no text")
        return self.data.decode("utf-8")


def options_text(binary: Optional[bool] = None, max_message_size: Optional[int] = None,
                 ping_interval_ms: Optional[int] = None,
                 ping_timeout_ms: Optional[int] = None) -> str:
    """The options as the library takes them ("binary=1;max_message_size=1024"), each one
    given (not None) in turn. Raises ValueError for a count that is not an int from 0 to
    2**31 - 1."""
    pairs = []
    if binary is not None:
        pairs.append(("binary", 1 if binary else 0))
    for name, value in (("max_message_size", max_message_size),
                        ("ping_interval_ms", ping_interval_ms),
                        ("ping_timeout_ms", ping_timeout_ms)):
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int) or \
                not 0 <= value <= LARGEST_LENGTH:
            raise ValueError(f"{name} is a whole number from 0 to {LARGEST_LENGTH}, not {value!r}")
        pairs.append((name, value))
    return ";".join(f"{name}={value}" for name, value in pairs)


def _length(data: Union[bytes, bytearray, memoryview]) -> int:
    if len(data) > LARGEST_LENGTH:
        raise ValueError(f"a message is at most {LARGEST_LENGTH} bytes")
    return len(data)


class WebSocket(Endpoint[Message]):
    """One WebSocket connection to ws://host:port/path (wss:// when secure), of the many the
    library holds at once, through the library that find_library(library) names.

    headers go out on the upgrade request as for Connection. The options are the library's:
    binary=True queues binary messages (by default they are dropped); max_message_size (bytes,
    0 for no limit; 64 MiB by default) ends the connection with close code 1009 when a message
    grows past it; ping_interval_ms and ping_timeout_ms (20000 each by default; 0 turns each
    off) send a ping after that long without traffic and end the connection when nothing
    answers it in time. None leaves the library's default.

    The constructor waits for the handshake. Raises ValueError when the library opens no
    connection: for headers or options it refuses (an option out of range is refused before
    the call), or when it holds as many connections as it can (at least 256); WsBridgeError if
    the handshake fails, TimeoutError if the handshake does not finish within timeout seconds,
    OSError if the library cannot be loaded or lacks the id-based functions. Every method may
    be called from any thread, also while another thread closes the connection.
    """

    def __init__(self, host: str, port: int, path: str = "/", secure: bool = False, *,
                 headers: Optional[Headers] = None, library: Optional[LibraryPath] = None,
                 timeout: float = 10.0, binary: Optional[bool] = None,
                 max_message_size: Optional[int] = None, ping_interval_ms: Optional[int] = None,
                 ping_timeout_ms: Optional[int] = None) -> None:
        self._lib = Library.load(library)
        self._lib.require_family()
        self._id = 0
        # The text and close status read just before close(), which frees the id and them.
        self._closed_with: Tuple[str, Tuple[int, str]] = ("", (0, ""))
        self._read_lock = threading.Lock()  # keeps a message's length, type and bytes together
        options = options_text(binary, max_message_size, ping_interval_ms, ping_timeout_ms)
        self._id = self._lib.WsOpen(utf16(host), port, utf16(path), 1 if secure else 0,
                                    utf16(header_text(headers) if headers else ""),
                                    utf16(options))
        if self._id <= 0:
            self._id = 0
            raise ValueError(f"the library opened no connection: it refused the headers or the "
                             f"options {options!r}, or it holds as many connections as it can")
        self._wait_until_connected(timeout)

    @property
    def id(self) -> int:
        """The library's id of this connection; 0 once it is closed."""
        return self._id

    @property
    def status(self) -> int:
        """The status code: STATUS_CONNECTED while open, STATUS_DISCONNECTED once ended (or
        closed by this host), STATUS_ERROR after a failed handshake."""
        status = self._lib.WsStatus(self._id)
        return STATUS_DISCONNECTED if status == UNKNOWN_ID else status

    @property
    def last_error(self) -> str:
        """The connection's latest status or error text ("Connected" while all is well); after
        close(), the one read just before it."""
        if not self._id:
            return self._closed_with[0]
        return status_text(self._lib.WsError, self._id)

    @property
    def close_status(self) -> Tuple[int, str]:
        """(code, reason) once the connection has ended, as for Connection: 1009 when a message
        outgrew max_message_size, 1006 when no close frame came; (0, "") while it is open.
        After close() it stays what it was just before: the library forgets it with the id, so
        the server's answer to our own close is not known."""
        if not self._id:
            return self._closed_with[1]
        code, reason = close_status(self._lib.WsCloseStatus, self._id)
        return (0, "") if code == UNKNOWN_ID else (code, reason)

    @property
    def next_length(self) -> Optional[int]:
        """The length of the next message, or None when none is queued."""
        length = self._lib.WsNextLength(self._id)
        return None if length < 0 else length

    @property
    def next_type(self) -> Optional[MessageType]:
        """The type of the next message, or None when none is queued."""
        kind = self._lib.WsNextType(self._id)
        return None if kind < 0 else MessageType(kind)

    def _check_open(self) -> None:
        if not self._id:
            raise WsBridgeError("connection closed by this host", STATUS_DISCONNECTED)

    def _sent(self, accepted: int) -> None:
        if accepted:
            return
        if self.status != STATUS_CONNECTED:
            self._fail()
        raise WsBridgeError("the transport refused the message", self.status)

    def send_text(self, text: Union[str, bytes]) -> None:
        """Sends one text message: a str as UTF-8, or bytes that are UTF-8 already. Empty texts
        and NUL characters go out as they are. Raises ValueError for bytes that are not UTF-8
        (or a str with a lone surrogate), WsBridgeError when the connection has ended."""
        self._check_open()
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        data.decode("utf-8")  # RFC 6455 8.1: a text message is UTF-8; the library refuses others
        self._sent(self._lib.WsSendText(self._id, data, _length(data)))

    def send_binary(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """Sends one binary message of exactly these bytes (empty allowed). Raises
        WsBridgeError when the connection has ended."""
        self._check_open()
        payload = bytes(data)
        self._sent(self._lib.WsSendBinary(self._id, payload, _length(payload)))

    def poll(self) -> Optional[Message]:
        """The oldest received message, whole, or None when none is queued."""
        with self._read_lock:
            length = self._lib.WsNextLength(self._id)
            kind = self._lib.WsNextType(self._id)
            if length < 0 or kind < 0:
                return None
            buffer = ctypes.create_string_buffer(length + 1)
            read = self._lib.WsRead(self._id, buffer, length + 1)
            return Message(MessageType(kind), buffer.raw[:max(read, 0)])

    def _wait_for_message(self, milliseconds: int) -> None:
        self._lib.WsWait(ctypes.byref(ctypes.c_int32(self._id)), 1, milliseconds)

    def close(self) -> None:
        """Closes the WebSocket with status 1000, ends its worker and frees its id; what was
        still queued is discarded. Idempotent."""
        if not self._id:
            return
        self._closed_with = (self.last_error, self.close_status)
        closing, self._id = self._id, 0
        self._lib.WsClose(closing)

    def __enter__(self) -> WebSocket:
        return self

    def __repr__(self) -> str:
        return f"<wsbridge.WebSocket id={self._id} status={self.status}>"


def wait(connections: Sequence[WebSocket], timeout: Optional[float] = None) -> Optional[WebSocket]:
    """The first of connections, in their order, that has a message queued: at once if one
    has, else as soon as one arrives. None after timeout seconds (None: no limit, 0: never
    waits), and at once when every one of them has ended or is closed with nothing queued.
    The connections must run in one library."""
    if not connections:
        return None
    libraries = {id(connection._lib) for connection in connections}
    if len(libraries) > 1:
        raise ValueError("the connections run in different libraries")
    library = connections[0]._lib
    by_id: Dict[int, WebSocket] = {}
    for connection in connections:
        by_id.setdefault(connection.id, connection)
    ids = (ctypes.c_int32 * len(connections))(*(connection.id for connection in connections))
    deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
    while True:
        # In slices, so that Ctrl-C is seen between two of them.
        remaining = WAIT_SLICE_SECONDS if deadline is None else deadline - time.monotonic()
        slice_ms = max(0, int(min(remaining, WAIT_SLICE_SECONDS) * 1000))
        ready = library.WsWait(ids, len(connections), slice_ms)
        if ready > 0:
            return by_id[ready]
        # 0 also comes at once when every connection has ended with nothing queued.
        if all(connection.status not in LIVE_STATUSES for connection in connections):
            return None
        if deadline is None:
            continue
        if time.monotonic() >= deadline:
            return None
