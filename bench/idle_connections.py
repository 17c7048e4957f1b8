#!/usr/bin/env python3
"""Connections that hold the program on 127.0.0.1:8080 without finishing a
request, and what they cost it. Run it beside the program in a network
namespace of your own; it raises its own descriptor limit to the hard limit.

    bench/idle_connections.py --count 20000 [--spread 50] [--workers 2] [--pid PID]
    bench/idle_connections.py --slow-body 1000 --pid PID

--count: opens N connections that send nothing, from 127.0.0.1 and from
--spread other loopback addresses (which the server counts as callers from
the network), keeps them open while it times GET /api/health from the device
every 0.1 s for --hold seconds, and says how many the server closed and
when (its short header time).

--slow-body: opens N connections that each send a request head with a
large Content-Length and a little of the body, then nothing; holds them for
--hold seconds, closes them, and prints the program's RSS before, while
they are open and --settle seconds after they are closed.

With --pid, the program's RSS and open descriptors are printed too.
"""
import argparse
import os
import resource
import select
import socket
import time

PORT = 8080


def health_ms():
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n")
            head = s.recv(64)
    except OSError:
        return float("inf")
    if not head.startswith(b"HTTP/1.1 200"):
        return float("inf")
    return (time.monotonic() - t0) * 1000.0


def proc_figures(pid):
    if not pid:
        return ""
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration):
        return " (program gone)"
    return f" [program RSS {rss / 1024:.1f} MB, {fds} descriptors]"


def source(i, spread):
    if spread == 0 or i % (spread + 1) == 0:
        return "127.0.0.1"
    return f"127.0.{1 + i % spread}.{2 + (i // spread) % 200}"


def open_many(count, spread, first_bytes=b"", offset=0):
    held, refused = [], 0
    for i in range(offset, offset + count):
        try:
            s = socket.socket()
        except OSError:  # this client's own descriptor limit
            refused += offset + count - i
            break
        s.setblocking(False)
        try:
            s.bind((source(i, spread), 0))
            s.connect_ex(("127.0.0.1", PORT))
            held.append(s)
        except OSError:
            refused += 1
            s.close()
    if first_bytes:
        # Once connected, each sends its first bytes.
        pending = list(held)
        deadline = time.monotonic() + 10
        while pending and time.monotonic() < deadline:
            _, writable, _ = select.select([], pending[:1000], [], 0.5)
            for s in writable:
                try:
                    s.send(first_bytes)
                except OSError:
                    pass
                pending.remove(s)
    return held, refused


def closed_by_server(held):
    """How many of `held` the server has closed (readable with nothing to read, or reset)."""
    closed = 0
    for i in range(0, len(held), 1000):
        part = held[i:i + 1000]
        readable, _, _ = select.select(part, [], [], 0)
        for s in readable:
            try:
                if s.recv(65536, socket.MSG_PEEK) == b"":
                    closed += 1
                    continue
                # An answer (a refusal) and then the end.
                closed += 1
            except OSError:
                closed += 1
    return closed


def held_in_children(count, spread, hold, workers):
    """Forks `workers` processes that open count/workers idle connections
    each (a descriptor limit holds per process) and keep them `hold` seconds."""
    children = []
    share = count // workers
    for w in range(workers):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            held, refused = open_many(share, spread, offset=w * share)
            os.write(write_end, f"{len(held)} {refused}\n".encode())
            time.sleep(hold)
            os._exit(0)
        os.close(write_end)
        children.append((pid, read_end))
    opened = refused = 0
    for _, read_end in children:
        a, b = os.read(read_end, 64).split()
        opened, refused = opened + int(a), refused + int(b)
        os.close(read_end)
    return [pid for pid, _ in children], opened, refused


def idle_run(args):
    print(f"before:{proc_figures(args.pid)}")
    t0 = time.monotonic()
    if args.workers > 1:
        children, opened, refused = held_in_children(args.count, args.spread, args.hold + 2,
                                                     args.workers)
        held = []
    else:
        held, refused = open_many(args.count, args.spread)
        opened = len(held)
    print(f"{opened} idle connections opened in {time.monotonic() - t0:.1f} s "
          f"({refused} not opened){proc_figures(args.pid)}")
    times = []
    next_report = time.monotonic() + 1.0
    end = time.monotonic() + args.hold
    while time.monotonic() < end:
        times.append(health_ms())
        if time.monotonic() >= next_report:
            closed = f"{closed_by_server(held)} closed by the server, " if held else ""
            print(f"  t={time.monotonic() - t0:5.1f} s: {closed}last /api/health "
                  f"{times[-1]:.1f} ms{proc_figures(args.pid)}")
            next_report += 1.0
        time.sleep(0.1)
    ok = sorted(t for t in times if t != float("inf"))
    failed = len(times) - len(ok)
    print(f"/api/health x{len(times)} while they were open: {failed} failed, "
          f"median {ok[len(ok) // 2] if ok else float('nan'):.1f} ms, "
          f"max {max(times):.1f} ms, over 1 s: {sum(t > 1000 for t in times)}")
    for s in held:
        s.close()
    if args.workers > 1:
        for pid in children:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
    time.sleep(1.0)
    print(f"after closing them:{proc_figures(args.pid)}")


def slow_body_run(args):
    head = (b"POST /api/kiosk/config HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
            b"Content-Type: application/json\r\nContent-Length: 8000000\r\n\r\n")
    print(f"before:{proc_figures(args.pid)}")
    held, refused = open_many(args.slow_body, args.spread, head + b"{" + b" " * 60000)
    print(f"{len(held)} slow-body connections opened ({refused} not opened)")
    time.sleep(args.hold)
    print(f"while open ({closed_by_server(held)} closed by the server):{proc_figures(args.pid)}")
    for s in held:
        s.close()
    for n in range(args.settle):
        time.sleep(1.0)
        if n in (0, args.settle - 1):
            print(f"{n + 1} s after closing them:{proc_figures(args.pid)}")
    print(f"/api/health now {health_ms():.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--slow-body", type=int, default=0)
    parser.add_argument("--spread", type=int, default=50)
    parser.add_argument("--hold", type=int, default=15)
    parser.add_argument("--settle", type=int, default=5)
    parser.add_argument("--pid", type=int, default=0)
    parser.add_argument("--workers", type=int, default=2,
                        help="processes that hold the idle connections")
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.slow_body:
        slow_body_run(args)
    else:
        idle_run(args)


if __name__ == "__main__":
    main()
