#!/usr/bin/python3
"""Two builds of the library, A and B, run in alternation (A, B, A, B ...) through the same
host_bench against the same loopback_server: the client's CPU time (all of its threads, from the
kernel's accounting of the finished child) and wall time per message for streams, and the round
trip's median for the echo with server and client pinned to one CPU.

    bench/loopback/alternate_libraries.py BUILD_DIR LIB_DIR_A LIB_DIR_B [--rounds 5]
                                          [--stream SIZE:COUNT ...] [--echo 0|1]

BUILD_DIR holds host_bench and loopback_server; LIB_DIR_A and LIB_DIR_B each hold a
libwsbridge.so.0, which LD_LIBRARY_PATH puts ahead of host_bench's run path. Prints, per case and
library, the range and median over the rounds.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

STREAM_CASES = [  # (size, messages)
    (64, 2_000_000),
    (1024, 500_000),
]
ECHO_MESSAGES = 2000
ECHO_WARMUP = 200
ECHO_BYTES = 32
CLIENT_TIME_LIMIT_S = 120


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Server:
    def __init__(self, build, mode, options, pin):
        command = (["taskset", "-c", pin] if pin else []) + [
            os.path.join(build, "loopback_server"), mode, *options, "--lifetime-seconds", "900"]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.port = self.process.stdout.readline().split()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)


def run_client(command, library, pin=None):
    env = dict(os.environ, LD_LIBRARY_PATH=library)
    before = children_cpu_seconds()
    result = subprocess.run((["taskset", "-c", pin] if pin else []) + command, env=env,
                            capture_output=True, text=True, timeout=CLIENT_TIME_LIMIT_S,
                            check=True)
    figures = json.loads(result.stdout.strip().splitlines()[-1])
    figures["client_cpu_seconds"] = children_cpu_seconds() - before
    return figures


def spread(values, unit):
    return (f"{statistics.median(values):.3f} {unit} (range {min(values):.3f}-{max(values):.3f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--stream", action="append", metavar="SIZE:COUNT",
                        help="stream cases instead of the default ones (repeatable)")
    parser.add_argument("--echo", type=int, choices=(0, 1), default=1, help="0: no echo cases")
    arguments = parser.parse_args()
    stream_cases = STREAM_CASES
    if arguments.stream:
        stream_cases = [tuple(int(n) for n in case.split(":")) for case in arguments.stream]
    libraries = {"A": arguments.a, "B": arguments.b}
    host_bench = os.path.join(arguments.build, "host_bench")
    pin = str(min(os.sched_getaffinity(0)))

    for size, count in stream_cases:
        options = ["--count", str(count), "--size", str(size)]
        for wait in (0, 1):
            cpu = {name: [] for name in libraries}
            wall = {name: [] for name in libraries}
            with Server(arguments.build, "stream", options, None) as server:
                for _ in range(arguments.rounds):
                    for name, library in libraries.items():
                        figures = run_client([host_bench, "stream", "--port", server.port,
                                              *options, "--wait", str(wait), "--tls", "0"],
                                             library)
                        cpu[name].append(1e6 * figures["client_cpu_seconds"] / count)
                        wall[name].append(1e6 * figures["seconds"] / count)
            host = "waiting" if wait else "polling"
            for name in libraries:
                print(f"stream {size} B, {host} host, {name}: CPU {spread(cpu[name], 'us/msg')}, "
                      f"wall {spread(wall[name], 'us/msg')}")

    for wait in (0, 1) if arguments.echo else ():
        p50 = {name: [] for name in libraries}
        options = ["--count", str(ECHO_MESSAGES), "--size", str(ECHO_BYTES), "--warmup",
                   str(ECHO_WARMUP)]
        with Server(arguments.build, "echo", [], pin) as server:
            for _ in range(arguments.rounds):
                for name, library in libraries.items():
                    figures = run_client([host_bench, "echo", "--port", server.port, *options,
                                          "--wait", str(wait), "--tls", "0"], library, pin)
                    p50[name].append(statistics.median(figures["rtt_us"]))
        host = "waiting" if wait else "polling"
        for name in libraries:
            print(f"echo {ECHO_BYTES} B pinned to CPU {pin}, {host} host, {name}: p50 "
                  f"{spread(p50[name], 'us')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
