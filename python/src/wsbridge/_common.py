"""What the package's two connection classes share: the status codes, the error they raise, the
conversions of text for the library, and the steps of a connection's life that read the same
whichever of the library's functions carry them (waiting for the handshake, waiting for a
message)."""

from __future__ import annotations

import ctypes
import time
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Callable, Generic, Iterable, Mapping, NoReturn, Optional,
                    Tuple, Type, TypeVar, Union)

if TYPE_CHECKING:
    from ._library import Library

STATUS_DISCONNECTED = 0
STATUS_CONNECTING = 1
STATUS_CONNECTED = 2
STATUS_ERROR = 3

POLL_SECONDS = 0.005
# receive() waits in slices of at most this long, so that Ctrl-C is seen between two of them.
WAIT_SLICE_SECONDS = 0.5
STATUS_TEXT_CAPACITY = 512  # the library keeps at most 511 bytes
CLOSE_REASON_CAPACITY = 124  # a close reason is at most 123 bytes

Headers = Union[Mapping[str, str], Iterable[Tuple[str, str]]]


class WsBridgeError(Exception):
    """The connection failed or ended; str(error) is the library's status text. Once a
    connection has ended, close_code and close_reason say how (see Connection.close_status)."""

    def __init__(self, text: str, status: int, close_code: int = 0,
                 close_reason: str = "") -> None:
        super().__init__(text)
        self.text = text
        self.status = status
        self.close_code = close_code
        self.close_reason = close_reason


def utf16(text: str) -> ctypes.Array[ctypes.c_char]:
    """str -> a NUL-terminated UTF-16 buffer, kept alive by the caller for the call."""
    return ctypes.create_string_buffer(text.encode("utf-16-le", "surrogatepass") + b"\0\0")


def header_text(headers: Headers) -> str:
    """A mapping or (name, value) pairs -> 'Name: value' lines joined with CR LF."""
    pairs = headers.items() if isinstance(headers, Mapping) else headers
    return "\r\n".join(f"{name}: {value}" for name, value in pairs)


def status_text(read: Callable[..., Any], *leading: int) -> str:
    """A status text read by WsGetLastError or WsError (given leading arguments, an id)."""
    text = ctypes.create_string_buffer(STATUS_TEXT_CAPACITY)
    length: int = read(*leading, text, STATUS_TEXT_CAPACITY)
    return text.raw[:max(length, 0)].decode("latin-1")


def close_status(read: Callable[..., Any], *leading: int) -> Tuple[int, str]:
    """(code, reason) read by WsGetCloseStatus or WsCloseStatus."""
    reason = ctypes.create_string_buffer(CLOSE_REASON_CAPACITY)
    code: int = read(*leading, reason, CLOSE_REASON_CAPACITY)
    return code, reason.value.decode("utf-8", "replace")


MessageT = TypeVar("MessageT")


class Endpoint(Generic[MessageT]):
    """One connection as a Python program sees it, whichever functions of the library carry
    it: the subclass reads its status, its close status and its next message, waits for one,
    and closes it."""

    _lib: "Library"

    @property
    def library(self) -> str:
        """The library this connection runs in, as it was given to the system's loader."""
        return self._lib.path

    @property
    def status(self) -> int:
        """The status code: STATUS_DISCONNECTED ... STATUS_ERROR."""
        raise NotImplementedError

    @property
    def last_error(self) -> str:
        """The latest status or error text ("Connected" while all is well)."""
        raise NotImplementedError

    @property
    def close_status(self) -> Tuple[int, str]:
        """(code, reason) once the connection has ended, (0, "") before."""
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    def poll(self) -> Optional[MessageT]:
        raise NotImplementedError

    def _wait_for_message(self, milliseconds: int) -> None:
        """Sleeps in the library until a message is queued, the connection ends or the time
        is up."""
        raise NotImplementedError

    def _check_open(self) -> None:
        raise NotImplementedError

    def _fail(self) -> NoReturn:
        status, text = self.status, self.last_error
        code, reason = self.close_status
        self.close()
        raise WsBridgeError(text or "connection failed", status, code, reason)

    def _wait_until_connected(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while True:
            status = self.status
            if status == STATUS_CONNECTED:
                return
            if status == STATUS_ERROR:
                self._fail()
            # Status 0 also stands before the new worker has started. With a close status it
            # means the connection was open and has already ended: what it received is still
            # queued, and receive() raises once that has been read.
            if status == STATUS_DISCONNECTED and self.close_status[0] != 0:
                return
            if time.monotonic() >= deadline:
                self.close()
                raise TimeoutError(f"no connection after {timeout} s")
            time.sleep(POLL_SECONDS)

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def receive(self, timeout: float = 10.0) -> MessageT:
        """Waits for the next message and returns it. Raises WsBridgeError once the connection
        has ended and nothing is left to read, TimeoutError after timeout seconds."""
        self._check_open()
        deadline = time.monotonic() + timeout
        while True:
            message = self.poll()
            if message is not None:
                return message
            if self.status != STATUS_CONNECTED:
                message = self.poll()  # what arrived before the end stays readable
                if message is not None:
                    return message
                self._fail()
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no message within {timeout} s")
            # Returns at once with a message, and once the connection has ended.
            self._wait_for_message(max(1, int(min(remaining, WAIT_SLICE_SECONDS) * 1000)))
