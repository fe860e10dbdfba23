"""The library's one default connection, through the eleven functions that act on it, over
ctypes.

The library keeps one such connection per process: opening a Connection ends the one opened
before it (a WebSocket, from the id-based functions, is independent of it). receive() sleeps in
the library until a message arrives (WsWaitForMessage) and reads each message into a buffer of
its own length (WsGetMessageLength), so nothing is ever cut. Every wait has a time limit.
Failures raise WsBridgeError, whose message is the library's status text (for example "Server
closed WebSocket connection").
"""

from __future__ import annotations

import ctypes
from typing import Optional, Tuple

from ._common import (STATUS_CONNECTED, STATUS_DISCONNECTED, STATUS_ERROR, Endpoint, Headers,
                      WsBridgeError, close_status, header_text, status_text, utf16)
from ._library import Library, LibraryPath


class Connection(Endpoint[bytes]):
    """One WebSocket connection to ws://host:port/path (wss:// when secure), through the
    library that find_library(library) names.

    headers (a mapping or (name, value) pairs) go out on the upgrade request; a
    Sec-WebSocket-Protocol offer must be answered with one of the offered subprotocols.
    The constructor waits for the handshake. Raises ValueError for headers the library refuses,
    WsBridgeError if the handshake fails, TimeoutError if it does not finish within timeout
    seconds, OSError if the library cannot be loaded. Open and close connections from one thread
    at a time; send, receive and poll may be called from any thread.
    """

    def __init__(self, host: str, port: int, path: str = "/", secure: bool = False,
                 library: Optional[LibraryPath] = None, timeout: float = 10.0,
                 headers: Optional[Headers] = None) -> None:
        self._lib = Library.load(library)
        self._closed = False
        headers_text = header_text(headers) if headers else ""
        previous = self._lib.current
        if previous is not None:
            # WsConnect would end it too, but ending it first keeps the text it leaves behind
            # apart from the texts of this connection.
            previous.close()
        host_text, path_text = utf16(host), utf16(path)
        if headers_text:
            started = self._lib.WsConnectWithHeaders(host_text, port, path_text,
                                                     1 if secure else 0, utf16(headers_text))
            if not started and self.status != STATUS_ERROR:
                self._closed = True
                raise ValueError("the library refused the headers: each is 'Name: value' in "
                                 "printable ASCII, none of those the handshake writes itself")
        else:
            self._lib.WsConnect(host_text, port, path_text, 1 if secure else 0)
        self._lib.current = self
        self._wait_until_connected(timeout)

    @property
    def status(self) -> int:
        """The library's status code: STATUS_DISCONNECTED ... STATUS_ERROR."""
        return self._lib.WsGetStatus()

    @property
    def last_error(self) -> str:
        """The library's latest status or error text ("Connected" while all is well)."""
        return status_text(self._lib.WsGetLastError)

    @property
    def close_status(self) -> Tuple[int, str]:
        """(code, reason) once the connection has ended: the server's close code (1000 to
        4999, 1005 for a close without a code) and its reason, or (1006, "") when no close frame
        came; (0, "") while the connection is open or being opened."""
        return close_status(self._lib.WsGetCloseStatus)

    def _check_open(self) -> None:
        if self._closed:
            raise WsBridgeError("connection closed by this host", STATUS_DISCONNECTED)

    def send(self, text: str) -> None:
        """Sends text (a non-empty str) as one text message, UTF-8 on the wire."""
        self._check_open()
        if not text:
            raise ValueError("the library sends no empty messages")
        if "\0" in text:
            raise ValueError("the library's text ends at the first NUL character")
        if not self._lib.WsSendMessage(utf16(text)):
            if self.status != STATUS_CONNECTED:
                self._fail()
            raise WsBridgeError("the transport refused the message", self.status)

    def poll(self) -> Optional[bytes]:
        """The oldest received message as bytes, whole, or None when none is queued."""
        if self._closed:
            return None
        with self._lib.read_lock:
            length = self._lib.WsGetMessageLength()
            if length < 0:
                return None
            buffer = ctypes.create_string_buffer(length + 1)
            read = self._lib.WsReadMessage(buffer, length + 1)
            return buffer.raw[:read]

    def _wait_for_message(self, milliseconds: int) -> None:
        self._lib.WsWaitForMessage(milliseconds)

    def close(self) -> None:
        """Closes the WebSocket with status 1000 and ends the library's worker. Idempotent."""
        if self._closed:
            return
        self._closed = True
        if self._lib.current is self:
            self._lib.WsDisconnect()
            self._lib.current = None

    def __enter__(self) -> Connection:
        return self
