#!/usr/bin/python3
"""Instructions per received message, per thread, counted by callgrind (no hardware counters
needed, and far steadier than wall time on a shared machine).

    bench/loopback/count_instructions.py BUILD_DIR [--size 64] [--counts 20000,60000] [--wait 0|1]
                                         [--tls-dir DIR] [--host default|family]

Runs host_bench stream (or, with --host family, family_bench stream: WsWait, WsNextLength and
WsRead on one id) under `valgrind --tool=callgrind --separate-threads=yes` against
loopback_server twice, with two message counts, and prints the difference divided by the
difference in messages: the handshake, the start and the end drop out. Per thread: the worker
(what the library does to receive) and the host's thread, and on the host's thread the inclusive
cost of the exported calls it makes per message.
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

HOST_CALLS = ("WsHasMessages", "WsReadMessage", "WsWaitForMessage", "WsWait", "WsNextLength",
              "WsRead")
SERVER_LIFETIME_S = "600"


def run_once(build, size, count, wait, tls_dir, host, work):
    server_command = [os.path.join(build, "loopback_server"), "stream", "--count", str(count),
                      "--size", str(size), "--lifetime-seconds", SERVER_LIFETIME_S]
    if tls_dir:
        server_command += ["--tls-cert", os.path.join(tls_dir, "cert.pem"),
                           "--tls-key", os.path.join(tls_dir, "key.pem")]
    host_options = ["--wait", str(wait)] if host == "host" else []
    server = subprocess.Popen(server_command, stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().split()[1]
        prefix = os.path.join(work, f"callgrind.{count}")
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes", "--fair-sched=yes",
                        f"--callgrind-out-file={prefix}.%p",
                        os.path.join(build, f"{host}_bench"), "stream", "--port", port,
                        "--count", str(count), "--size", str(size),
                        "--tls", "1" if tls_dir else "0"] + host_options,
                       check=True, capture_output=True, timeout=600)
    finally:
        server.terminate()
        server.wait(timeout=10)
    threads = {}
    for path in glob.glob(prefix + ".*-*"):
        thread = int(path.rsplit("-", 1)[1])
        threads[thread] = parse(path)
    return threads


def parse(path):
    """Total instructions of one thread's file, and the inclusive cost of the host's calls."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                          check=True, capture_output=True, text=True).stdout
    total = 0
    calls = {}
    for line in text.splitlines():
        match = re.match(r"\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(?:PROGRAM TOTALS|\S+:(\S+))", line)
        if not match:
            continue
        cost = int(match.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = cost
        elif match.group(2):
            name = match.group(2).split("(")[0].split("'")[0]
            if name in HOST_CALLS:
                calls[name] = max(calls.get(name, 0), cost)
    return total, calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--counts", default="20000,60000")
    parser.add_argument("--wait", type=int, default=0)
    parser.add_argument("--tls-dir", default="")
    parser.add_argument("--host", choices=("default", "family"), default="default")
    arguments = parser.parse_args()
    low, high = (int(n) for n in arguments.counts.split(","))
    host = "host" if arguments.host == "default" else "family"
    with tempfile.TemporaryDirectory() as work:
        first = run_once(arguments.build, arguments.size, low, arguments.wait,
                         arguments.tls_dir, host, work)
        second = run_once(arguments.build, arguments.size, high, arguments.wait,
                          arguments.tls_dir, host, work)
    messages = high - low
    names = {1: "host thread", 2: "worker"}
    for thread in sorted(second):
        if thread not in first:
            continue
        total = (second[thread][0] - first[thread][0]) / messages
        print(f"{names.get(thread, f'thread {thread}')}: {total:,.0f} instructions per message")
        for call in HOST_CALLS:
            if call in second[thread][1]:
                cost = (second[thread][1][call] - first[thread][1].get(call, 0)) / messages
                print(f"    {call}: {cost:,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
