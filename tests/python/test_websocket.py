"""The installed package's WebSocket (the library's id-based connections) against the loopback
test peer: several connections at once, text and binary both ways with exact lengths, the
options, wait() over several connections, and independence from the default Connection."""

import threading
import time

import pytest
import wsbridge
from local_peer import pattern
from wsbridge import Message, MessageType, WebSocket

TEXT, BINARY = MessageType.TEXT, MessageType.BINARY
EVERY_BYTE = bytes(range(256))


@pytest.fixture
def open_ws(library):
    """open_ws(peer, path="/py", **options): a WebSocket to the peer, closed at the end."""
    opened = []

    def open_connection(local_peer, path="/py", **options):
        opened.append(WebSocket("127.0.0.1", local_peer.port, path, library=library, **options))
        return opened[-1]

    yield open_connection
    for connection in opened:
        connection.close()


@pytest.mark.parametrize("send, payload, expected", [
    ("send_text", "Grüße, 世界 😀", Message(TEXT, "Grüße, 世界 😀".encode())),
    ("send_text", "", Message(TEXT, b"")),
    ("send_text", "a\0b", Message(TEXT, b"a\0b")),
    ("send_text", b"utf-8 bytes \xc3\xa9", Message(TEXT, b"utf-8 bytes \xc3\xa9")),
    ("send_binary", EVERY_BYTE * 4, Message(BINARY, EVERY_BYTE * 4)),
    ("send_binary", b"", Message(BINARY, b"")),
    ("send_binary", bytearray(b"\0\0"), Message(BINARY, b"\0\0")),
], ids=["text", "empty-text", "nul-text", "text-bytes", "binary", "empty-binary", "bytearray"])
def test_each_message_comes_back_with_its_type_and_exact_bytes(peer, open_ws, send, payload,
                                                               expected):
    with open_ws(peer(), binary=True) as ws:
        getattr(ws, send)(payload)
        assert wsbridge.wait([ws], timeout=10) is ws
        assert (ws.next_length, ws.next_type) == (len(expected.data), expected.type)
        assert ws.receive() == expected
        assert ws.poll() is None and ws.next_length is None and ws.next_type is None


def test_two_connections_at_once_keep_their_messages_apart(peer, open_ws):
    local_peer = peer()
    first, second = open_ws(local_peer, "/one", binary=True), open_ws(local_peer, "/two")
    assert first.id != second.id
    for round_number in range(20):
        first.send_binary(b"first %d" % round_number)
        second.send_text(f"second {round_number}")
    for round_number in range(20):
        assert first.receive() == (BINARY, b"first %d" % round_number)
        assert second.receive().text() == f"second {round_number}"
    assert first.last_error == second.last_error == "Connected"


def test_without_the_binary_option_binary_messages_are_dropped_between_texts(peer, open_ws):
    with open_ws(peer(steps=["say=before", "binary=100", "say=after", "hold"])) as ws:
        assert [ws.receive().data, ws.receive().data] == [b"before", b"after"]
        assert wsbridge.wait([ws], timeout=0.2) is None


def test_a_message_past_max_message_size_ends_only_its_connection_with_1009(peer, open_ws):
    local_peer = peer(steps=["text=4096", "hold"])
    limited = open_ws(local_peer, max_message_size=4095)
    roomy = open_ws(local_peer, max_message_size=4096)
    assert roomy.receive() == (TEXT, pattern(4096))
    with pytest.raises(wsbridge.WsBridgeError) as raised:
        limited.receive()
    assert str(raised.value) == "Message larger than max_message_size"
    assert (raised.value.status, raised.value.close_code) == (wsbridge.STATUS_DISCONNECTED, 1009)
    assert "close 1009" in local_peer.wait_for_event("done")
    assert roomy.status == wsbridge.STATUS_CONNECTED


def test_a_server_close_ends_only_its_own_connection(peer, open_ws):
    closing = open_ws(peer(steps=["close=4000:bye"]))
    staying = open_ws(peer())
    with pytest.raises(wsbridge.WsBridgeError) as raised:
        closing.receive()
    assert (raised.value.close_code, raised.value.close_reason) == (4000, "bye")
    assert closing.close_status == (4000, "bye")
    staying.send_text("still here")
    assert staying.receive().text() == "still here"


@pytest.mark.parametrize("options, error", [
    ({"max_message_size": -1}, ValueError),
    ({"ping_interval_ms": 2**31}, ValueError),
    ({"ping_timeout_ms": 1.5}, ValueError),
    ({"max_message_size": True}, ValueError),
    ({"headers": {"Host": "elsewhere"}}, ValueError),  # refused by the library: no connection
    ({"compression": 1}, TypeError),
])
def test_refused_options_and_headers_open_no_connection(peer, open_ws, options, error):
    local_peer = peer()
    with pytest.raises(error):
        open_ws(local_peer, **options)
    open_ws(local_peer).close()  # the one connection the peer sees
    connects = [line for line in local_peer.wait_for_event("done") if line.startswith("connect")]
    assert connects == ["connect /py"]


def test_options_text_names_only_what_was_given():
    assert wsbridge.options_text() == ""
    assert wsbridge.options_text(binary=True, max_message_size=0, ping_interval_ms=15000,
                                 ping_timeout_ms=0) == \
        "binary=1;max_message_size=0;ping_interval_ms=15000;ping_timeout_ms=0"
    assert wsbridge.options_text(binary=False) == "binary=0"


def test_a_closed_connection_refuses_sends_and_its_id_is_not_reused(peer, open_ws):
    local_peer = peer()
    ws = open_ws(local_peer)
    closed_id = ws.id
    ws.send_text("queued, then discarded by the close")
    assert wsbridge.wait([ws], timeout=10) is ws
    ws.close()
    ws.close()  # idempotent
    assert (ws.id, ws.status, ws.poll()) == (0, wsbridge.STATUS_DISCONNECTED, None)
    with pytest.raises(wsbridge.WsBridgeError):
        ws.send_text("gone")
    assert "close 1000" in local_peer.wait_for_event("done")
    assert open_ws(local_peer).id > closed_id


def test_ill_formed_utf8_is_refused_as_a_text(peer, open_ws):
    with open_ws(peer()) as ws:
        for bad in [b"\xff", b"\xed\xa0\x80", "\ud800"]:
            with pytest.raises(ValueError):
                ws.send_text(bad)
        ws.send_text("ok")
        assert ws.receive().text() == "ok"


def test_wait_returns_the_first_ready_connection_in_list_order(peer, open_ws):
    local_peer = peer()
    quiet, first, second = (open_ws(local_peer, path) for path in ("/q", "/1", "/2"))
    second.send_text("2")
    assert wsbridge.wait([quiet, first, second], timeout=10) is second
    first.send_text("1")
    assert wsbridge.wait([quiet, first], timeout=10) is first
    # Both have a message queued now: the list's order decides.
    assert wsbridge.wait([quiet, second, first], timeout=10) is second
    assert wsbridge.wait([quiet, first, second], timeout=10) is first
    started = time.monotonic()
    assert wsbridge.wait([quiet], timeout=0.2) is None
    assert 0.15 < time.monotonic() - started < 5
    assert wsbridge.wait([quiet], timeout=0) is None
    assert wsbridge.wait([]) is None


def test_wait_sleeps_until_a_message_and_ends_when_every_connection_has(peer, open_ws):
    late = open_ws(peer(steps=["sleep=0.3", "say=late", "close=1000"]))
    other = open_ws(peer(steps=["close=1000"]))
    started = time.process_time()
    assert wsbridge.wait([other, late]) is late  # no time limit
    assert time.process_time() - started < 0.1, "no polling while waiting"
    assert late.receive().text() == "late"
    started = time.monotonic()
    assert wsbridge.wait([other, late]) is None  # both ended, nothing queued
    assert time.monotonic() - started < 5


def test_a_close_on_another_thread_wakes_a_wait(peer, open_ws):
    ws = open_ws(peer(steps=["hold"]))
    closer = threading.Timer(0.2, ws.close)
    closer.start()
    started = time.monotonic()
    assert wsbridge.wait([ws], timeout=30) is None
    assert time.monotonic() - started < 10
    closer.join()


def test_the_default_connection_and_websockets_leave_each_other_alone(peer, open_ws, library):
    local_peer = peer()
    ws = open_ws(local_peer)
    with wsbridge.Connection("127.0.0.1", local_peer.port, "/default", library=library) as default:
        default.send("to the default connection")
        ws.send_text("to the websocket")
        assert default.receive() == b"to the default connection"
        assert ws.receive().text() == "to the websocket"
        ws.close()
        assert default.status == wsbridge.STATUS_CONNECTED
        other = open_ws(local_peer)
    # The default connection closed; the websocket opened afterwards stays.
    other.send_text("after")
    assert other.receive().text() == "after"
