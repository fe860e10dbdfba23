#!/usr/bin/env python3
"""A Python host with two wsbridge connections at once, through the wsbridge package: it opens
two connections to the same server (the second one also receives binary messages), sends MESSAGE
as a text message on the first and as a binary message on the second, waits on both until each
has answered, prints every message with its type, closes both and tells how each one ended.

    python3 two_connections.py HOST PORT PATH MESSAGE [--library PATH]

Without --library the package finds the library itself (wsbridge.find_library).
"""

import argparse
import sys
from typing import Dict, List

from wsbridge import WebSocket, WsBridgeError, wait

WAIT_SECONDS = 10  # for each handshake, and for the replies
MOST_MESSAGES_READ = 64


def main() -> int:
    parser = argparse.ArgumentParser(description="Sends MESSAGE on two connections.")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("message")
    parser.add_argument("--library", help="the library file (default: the package finds it)")
    arguments = parser.parse_args()
    try:
        text = WebSocket(arguments.host, arguments.port, arguments.path,
                         library=arguments.library, timeout=WAIT_SECONDS)
    except (WsBridgeError, TimeoutError, ValueError, OSError) as error:
        print(f"could not connect: {error}", file=sys.stderr)
        return 1
    with text:  # each closes with status 1000 at the end of its block
        try:
            binary = WebSocket(arguments.host, arguments.port, arguments.path, binary=True,
                               library=arguments.library, timeout=WAIT_SECONDS)
        except (WsBridgeError, TimeoutError, ValueError) as error:
            print(f"could not connect: {error}", file=sys.stderr)
            return 1
        with binary:
            return exchange(arguments.message, [text, binary])


def exchange(message: str, connections: List[WebSocket]) -> int:
    text, binary = connections
    try:
        text.send_text(message)  # exact UTF-8, as long as it is
        binary.send_binary(message.encode("utf-8"))
    except (WsBridgeError, ValueError) as error:
        print(f"send failed: {error}", file=sys.stderr)
        return 1
    print(f"sent: {message}")
    answered: Dict[int, bool] = {}
    for _ in range(MOST_MESSAGES_READ):
        if len(answered) == len(connections):
            break
        # The one already answered goes last, so that a busy connection cannot keep the other
        # from being read.
        waiting = sorted(connections, key=lambda connection: connection.id in answered)
        ready = wait(waiting, timeout=WAIT_SECONDS)
        if ready is None:
            break
        received = ready.poll()
        if received is None:
            continue
        kind, data = received
        print(f"[{ready.id}] received {len(data)} bytes ({kind.name.lower()}): "
              f"{data.decode('utf-8', 'replace')}")
        answered[ready.id] = True
    for connection in connections:
        if connection.id not in answered:
            print(f"[{connection.id}] no reply: {connection.last_error}", file=sys.stderr)
        code, reason = connection.close_status  # before close(): how it ended, if it has
        if code:
            print(f"[{connection.id}] closed with {code}{': ' + reason if reason else ''}",
                  file=sys.stderr)
    return 0 if len(answered) == len(connections) else 1


if __name__ == "__main__":
    sys.exit(main())
