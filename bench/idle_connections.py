#!/usr/bin/env python3
"""Opens N connections to the program on 127.0.0.1:8080 that send nothing
(from 127.0.0.1 and from --spread other loopback addresses, which the server
counts as callers from the network), then times GET /api/health from the
device while they are open. Run it beside the program in a network namespace
of your own, with a descriptor limit above N (ulimit -n).

    bench/idle_connections.py --count 20000
"""
import argparse
import resource
import socket
import time


def health_ms():
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        head = s.recv(64)
    ok = head.startswith(b"HTTP/1.1 200")
    return (time.monotonic() - t0) * 1000.0, ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--spread", type=int, default=50)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held, refused = [], 0
    for i in range(args.count):
        src = "127.0.0.1" if i % (args.spread + 1) == 0 else f"127.0.{1 + i % args.spread}.{2 + i % 200}"
        try:
            s = socket.socket()
        except OSError:  # this client's own descriptor limit
            refused += args.count - i
            break
        s.setblocking(False)
        try:
            s.bind((src, 0))
            s.connect_ex(("127.0.0.1", 8080))
            held.append(s)
        except OSError:
            refused += 1
            s.close()
    time.sleep(1.0)
    times = []
    for _ in range(20):
        ms, ok = health_ms()
        times.append(ms if ok else float("inf"))
        time.sleep(0.1)
    print(f"{len(held)} idle connections opened ({refused} not opened); /api/health: "
          f"max {max(times):.1f} ms, median {sorted(times)[10]:.1f} ms, "
          f"{sum(t == float('inf') for t in times)} failed")
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
