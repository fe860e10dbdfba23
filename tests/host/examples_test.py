#!/usr/bin/python3
"""The example hosts in examples/ against the local test peer, so that they stay true: the C
hosts (minimal_host, two_connections) and the C# hosts (examples/csharp, run by Mono). The Python
example runs with the Python package's tests (tests/python).

    /usr/bin/python3 examples_test.py --cli build/wsbridge-cli --c-host build/examples/minimal_host \\
        --c-two-connections build/examples/two_connections \\
        --csharp-host build/examples/csharp/MinimalHost.exe \\
        --csharp-two-connections build/examples/csharp/TwoConnections.exe \\
        --library build/libwsbridge.so.0 --peer tests/peers/ws_peer.py \\
        [CHost|CSharpHost|CTwoConnections|CSharpTwoConnections]
"""

import os
import re
import socket
import subprocess
import unittest

import host_test_support as support
from host_test_support import needs_network
from local_peer import LocalPeer, pattern

RUN_SECONDS = 60


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ExampleHost:
    """What every example host does, whatever its language: it takes HOST PORT PATH MESSAGE,
    refuses bad arguments with exit code 2, reports a failed handshake with the status text,
    reads a long reply whole and tells how a server's close ended the connection. Each class
    below names its host and the bad arguments of its own."""

    bad_arguments = [[], ["h", "0", "/", "m"], ["h", "80", "/", ""]]
    # The default connection's close status can be read after the host's own close; an id's
    # cannot, since WsClose frees it.
    reports_the_answer_to_its_close = True

    def command(self):
        raise NotImplementedError

    def environment(self):
        return None

    def run_host(self, port, message="hello", *extra):
        return subprocess.run([*self.command(), "127.0.0.1", str(port), "/example", message,
                               *extra], capture_output=True, text=True, encoding="utf-8",
                              env=self.environment(), timeout=RUN_SECONDS)

    def test_bad_arguments_are_refused(self):
        for arguments in self.bad_arguments:
            with self.subTest(arguments=arguments):
                result = subprocess.run([*self.command(), *arguments], capture_output=True,
                                        env=self.environment(), timeout=RUN_SECONDS)
                self.assertEqual(result.returncode, 2)

    def test_a_failed_handshake_is_reported_with_the_status_text(self):
        result = self.run_host(free_loopback_port())
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"handshake failed \(status 3\): WinHttp\w+")

    @needs_network()
    def test_a_reply_longer_than_any_fixed_buffer_is_read_whole(self):
        with LocalPeer(support.arguments.peer, steps=["await=1", "text=200000", "hold"]) as peer:
            result = self.run_host(peer.port)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(pattern(200000).decode() + "\n"))
        if self.reports_the_answer_to_its_close:
            self.assertIn("closed with 1000", result.stderr)  # the server answered our close

    @needs_network()
    def test_a_server_close_before_the_reply(self):
        with LocalPeer(support.arguments.peer, steps=["await=1", "close=4000:bye"]) as peer:
            result = self.run_host(peer.port)
        self.assertEqual(result.returncode, 1)
        self.assertIn("connection ended (status 0): Server closed WebSocket connection",
                      result.stderr)
        self.assertIn("closed with 4000: bye", result.stderr)


class CHost(ExampleHost, unittest.TestCase):
    bad_arguments = ExampleHost.bad_arguments + [["h", "80", "/", "é"]]  # ASCII only

    def command(self):
        return [support.arguments.c_host]

    @needs_network()
    def test_sends_and_reads_the_echo(self):
        with LocalPeer(support.arguments.peer) as peer:
            result = self.run_host(peer.port)
            events = peer.wait_for_event("done")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "sent: hello\nreceived 5 bytes: hello\n")
        self.assertIn("close 1000", events)  # it disconnects as a host should


class MonoHost:
    """A host of examples/csharp (compiled with its P/Invoke declarations, WsBridge.cs, by Mono's
    mcs) run by Mono, which finds the library through the dllmap config beside the program
    (libwsbridge.so.0) and LD_LIBRARY_PATH, as an installed copy is found."""

    bad_arguments = ExampleHost.bad_arguments + [["h", "x", "/", "m"]]

    def environment(self):
        return dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(support.arguments.library))


class CSharpHost(MonoHost, ExampleHost, unittest.TestCase):
    """MinimalHost.cs; header lines may follow the message."""

    def command(self):
        return ["mono", support.arguments.csharp_host]

    @needs_network()
    def test_utf16_text_goes_out_as_utf8_and_the_echo_comes_back(self):
        message = "Grüße, 世界 😀"  # a surrogate pair in UTF-16
        with LocalPeer(support.arguments.peer) as peer:
            result = self.run_host(peer.port, message)
            events = peer.wait_for_event("done")
            received = peer.received_texts()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(received, [message.encode("utf-8")])
        self.assertEqual(result.stdout, f"sent: {message}\n"
                                        f"received {len(message.encode())} bytes: {message}\n")
        self.assertIn("close 1000", events)
        self.assertEqual(result.stderr, "closed with 1000\n")  # the server answered our close

    @needs_network()
    def test_header_lines_reach_the_server_and_refused_ones_change_nothing(self):
        with LocalPeer(support.arguments.peer) as peer:
            result = self.run_host(peer.port, "hello", "Authorization: Bearer t0k", "X-Trace: 7")
            refused = self.run_host(peer.port, "hello", "Host: elsewhere")
            events = peer.wait_for_event("done")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("header authorization Bearer t0k", events)
        self.assertIn("header x-trace 7", events)
        self.assertEqual(refused.returncode, 2)
        connects = [event for event in events if event.startswith("connect ")]
        self.assertEqual(len(connects), 1, "the refused header lines opened no connection")


class TwoConnectionsHost(ExampleHost):
    """What both two-connection hosts do besides: two connections at once to one peer, the
    message sent as text on the first and as binary on the second, each echo read with its type,
    both closed with 1000. Each id's close status is gone with WsClose, so they report only how
    a connection ended before their own close."""

    reports_the_answer_to_its_close = False

    def check_both_echoes(self, message):
        data = message.encode("utf-8")
        with LocalPeer(support.arguments.peer) as peer:
            result = self.run_host(peer.port, message)
            with peer.arrived:
                both_closed = peer.arrived.wait_for(
                    lambda: peer.events.count("close 1000") == 2, RUN_SECONDS)
            events = list(peer.events)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(both_closed, events)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], f"sent: {message}")
        ids = {line.split()[0] for line in lines[1:]}
        self.assertEqual(len(ids), 2, result.stdout)
        received = sorted(re.sub(r"^\[\d+\] ", "", line) for line in lines[1:])
        self.assertEqual(received, [f"received {len(data)} bytes (binary): {message}",
                                    f"received {len(data)} bytes (text): {message}"])
        self.assertIn(f"text {len(data)} {data.hex()}", events)
        self.assertIn(f"binary {len(data)} {data.hex()}", events)


class CTwoConnections(TwoConnectionsHost, unittest.TestCase):
    def command(self):
        return [support.arguments.c_two_connections]

    @needs_network()
    def test_text_and_binary_echoes_on_two_connections(self):
        self.check_both_echoes("hello")


class CSharpTwoConnections(MonoHost, TwoConnectionsHost, unittest.TestCase):
    def command(self):
        return ["mono", support.arguments.csharp_two_connections]

    @needs_network()
    def test_utf16_text_goes_out_as_utf8_on_both_connections(self):
        self.check_both_echoes("Grüße, 世界 😀")


if __name__ == "__main__":
    support.main(support.parse_arguments("cli", "c-host", "c-two-connections", "csharp-host",
                                         "csharp-two-connections", "library", "peer"))
