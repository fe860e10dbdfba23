"""wsbridge: WebSocket client connections for a Python program, through the wsbridge library.

Many connections at once, text and binary, each with its own options:

    from wsbridge import WebSocket, wait

    with WebSocket("127.0.0.1", 8765, "/prices", binary=True) as prices, \\
            WebSocket("127.0.0.1", 8765, "/news", max_message_size=1 << 20) as news:
        news.send_text("subscribe")
        ready = wait([prices, news], timeout=5.0)   # the first with a message queued, or None
        if ready is not None:
            kind, data = ready.receive()            # MessageType.TEXT or BINARY, and bytes

The library's one default connection, as the first versions of the library had it:

    from wsbridge import Connection

    with Connection("127.0.0.1", 8765, "/chat", headers={"Authorization": "Bearer abc"}) as ws:
        ws.send("Grüße")                  # str, sent as one text message
        reply = ws.receive(timeout=5.0)   # bytes, exactly as the server sent them
        print(reply.decode("utf-8"))
    print(ws.close_status)                # (1000, "") once the connection has ended

The library is the one given as library= (a path), else the copy next to this package, else the
installed libwsbridge.so.0 (wsbridge.dll on Windows): see find_library.
"""

from importlib.metadata import PackageNotFoundError, version

from ._common import (STATUS_CONNECTED, STATUS_CONNECTING, STATUS_DISCONNECTED, STATUS_ERROR,
                      Headers, WsBridgeError)
from ._connection import Connection
from ._library import LIBRARY_FILE_NAME, LibraryPath, find_library
from ._websocket import Message, MessageType, WebSocket, options_text, wait

try:
    __version__ = version("wsbridge")
except PackageNotFoundError:  # used from a copy that was not installed
    __version__ = "unknown"

__all__ = [
    "Connection",
    "WebSocket",
    "wait",
    "Message",
    "MessageType",
    "options_text",
    "WsBridgeError",
    "Headers",
    "LibraryPath",
    "find_library",
    "LIBRARY_FILE_NAME",
    "STATUS_DISCONNECTED",
    "STATUS_CONNECTING",
    "STATUS_CONNECTED",
    "STATUS_ERROR",
    "__version__",
]
