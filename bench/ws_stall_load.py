#!/usr/bin/env python3
"""Load on the /ws hub: clients that subscribe to the diagnostics and never read, one that reads.

    bench/ws_stall_load.py [--program build/Quillmote] [--video FILE] [--seconds 300]
                           [--stalled 50] [--late-at 240] [--port 8080]

Starts the program (with the video as the camera), waits until the camera runs, then opens one
reading client and the stalled ones, and every 10 s prints: the reading client's "pointer_fast"
rate against the frame loop's rate (frames_processed over the window) and the share of the pointer_fast messages the
pipeline made that reached it (their frame_seq numbers span the window; the pipeline makes at
most one per fast_interval_ms, so frames that come close together make fewer), its p99 delay
(arrival minus the frame's stamp, and minus the message's making, the hub's own part), the
program's RSS and open descriptors, the hub's client count and how many clients it closed
as too slow. A second reading client joins at --late-at. At the end it says how the stalled
clients' connections ended and prints a summary. Run it where port 8080 is yours (a network
namespace of your own). Python's standard library only.
"""

import argparse
import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def now_ms():
    return time.time() * 1000.0


def http_json(port, path, timeout=5.0):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read().decode())


class WsClient:
    """A WebSocket client on a raw socket: the handshake, masked text frames out, frames in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the server closed the handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("no upgrade: " + head.decode(errors="replace"))

    def send_text(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def read_message(self):
        """The next whole message (opcode, payload); EOFError when the connection ends."""
        parts, opcode = [], None
        while True:
            self._need(2)
            b0, b1 = self.buf[0], self.buf[1]
            n, at = b1 & 0x7F, 2
            if n == 126:
                self._need(4)
                n, at = struct.unpack("!H", self.buf[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
            self._need(at + n)
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            op = b0 & 0x0F
            if op == 8:
                raise EOFError
            if op in (9, 10):
                continue
            if op != 0:
                opcode = op
            parts.append(payload)
            if b0 & 0x80:
                return opcode, b"".join(parts)


class Reader:
    """Reads every message; keeps the arrival, stamp, build time and sequence number of each
    "pointer_fast"."""

    def __init__(self, port):
        self.client = WsClient(port)
        self.fast = []  # (arrival ms, stamp ms, built ms, frame_seq)
        self.lock = threading.Lock()
        self.ended = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.client.sock.settimeout(None)
        try:
            while True:
                op, payload = self.client.read_message()
                if op != 1:
                    continue
                message = json.loads(payload)
                if message.get("type") == "pointer_fast":
                    built = message["payload"]["timing"]["t_pointer_ready_ms"]
                    with self.lock:
                        self.fast.append((now_ms(), message["ts"], built, message["frame_seq"]))
        except (EOFError, OSError) as e:
            self.ended = repr(e)

    def window(self, since_ms):
        with self.lock:
            return [f for f in self.fast if f[0] >= since_ms]


def open_stream(port, path):
    """A multipart stream request on a raw socket; the response is left to the caller."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return sock


class StreamCounter:
    """Reads a multipart stream and counts its parts by their boundary lines."""

    def __init__(self, port, path):
        self.sock = open_stream(port, path)
        self.parts = []  # arrival ms
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(None)
        tail = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    return
                data = tail + chunk
                n = data.count(b"--frame\r\n")
                if n:
                    with self.lock:
                        self.parts += [now_ms()] * n
                tail = data[-9:]
        except OSError:
            return

    def rate(self, since_ms, seconds):
        with self.lock:
            return len([t for t in self.parts if t >= since_ms]) / seconds


def delivered(window):
    """Of the pointer_fast messages the pipeline made over the window (their sequence numbers
    span it), the share that reached this reader."""
    if len(window) < 2:
        return None
    return len(window) / (window[-1][3] - window[0][3] + 1)


def p99(values):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(0.99 * len(s)))]


def proc_stats(pid):
    rss_kb = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb / 1024.0, fds


def how_it_ended(sock):
    """'closed by the server' once the stream ends after what is still buffered, else 'open'."""
    sock.setblocking(False)
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                return "closed by the server (FIN)"
    except BlockingIOError:
        return "open"
    except ConnectionResetError:
        return "closed by the server (reset)"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "Quillmote"))
    ap.add_argument("--video", default=os.path.join(
        ROOT, "..", "..", "shared", "testdata", "videos", "person_raises_hand_thumbs_up_720p.mp4"))
    ap.add_argument("--seconds", type=float, default=300.0)
    ap.add_argument("--stalled", type=int, default=50)
    ap.add_argument("--late-at", type=float, default=240.0)
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--every", type=float, default=10.0)
    ap.add_argument("--stalled-streams", type=int, default=0,
                    help="also this many content camera stream viewers that never read, "
                    "beside one that reads")
    args = ap.parse_args()

    env = dict(os.environ, QUILLMOTE_CAMERA_FILE=os.path.abspath(args.video))
    program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL,
                               stderr=open("/tmp/ws_stall_load.program.log", "w"))
    try:
        run(args, program)
    finally:
        program.send_signal(signal.SIGINT)
        try:
            program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()


def run(args, program):
    port = args.port
    deadline = time.time() + 180
    health = None
    while time.time() < deadline:
        try:
            health = http_json(port, "/api/health")
            if health["pipeline"]["measured_fps"] > 0:
                break
        except OSError:
            pass
        if program.poll() is not None:
            sys.exit("the program ended: see /tmp/ws_stall_load.program.log")
        time.sleep(1)
    else:
        sys.exit(f"the camera did not start within 180 s: {health}")
    print(f"camera running: {health['pipeline']['measured_fps']} fps measured by the frame loop")

    reader = Reader(port)
    time.sleep(5)
    # Before the stalled clients: what the program holds for its own work.
    rss0, fds0 = proc_stats(program.pid)
    stalled = []
    for _ in range(args.stalled):
        c = WsClient(port)
        c.send_text(json.dumps({"type": "subscribe", "diagnostics": True}))
        stalled.append(c)
    stream_reader, stalled_streams = None, []
    if args.stalled_streams:
        stream_reader = StreamCounter(port, "/api/camera/mjpeg")
        stalled_streams = [open_stream(port, "/api/camera/mjpeg")
                           for _ in range(args.stalled_streams)]
    time.sleep(1)
    start = time.time()
    last_frames, last_frames_at = http_json(port, "/api/health")["pipeline"]["frames_processed"], time.time()
    print(f"before the stalled clients: RSS {rss0:.1f} MB, {fds0} descriptors; "
          f"{args.stalled} stalled clients subscribed to diagnostics")
    print(f"{'t (s)':>6} {'loop fps':>10} {'reader /s':>9} {'vs cam':>7} {'of made':>7} "
          f"{'p99 ms':>7} {'hub p99':>7} {'late /s':>7} {'of made':>7} {'RSS MB':>7} {'fds':>5} "
          f"{'clients':>7} {'closed':>6}"
          + (f" {'stream /s':>9}" if stream_reader else ""))
    rows, late, late_start, all_delays, all_hub_delays = [], None, None, [], []
    while time.time() - start < args.seconds:
        time.sleep(args.every)
        t = time.time() - start
        if late is None and t >= args.late_at:
            late, late_start = Reader(port), now_ms()
        since = now_ms() - args.every * 1000.0
        window = reader.window(since)
        delays = [f[0] - f[1] for f in window]
        all_delays += delays
        hub_delays = [f[0] - f[2] for f in window]
        all_hub_delays += hub_delays
        rate = len(window) / args.every
        h = http_json(port, "/api/health")
        # The frames the loop went through over the window (its measured_fps is a figure of the
        # last moment only).
        frames, frames_at = h["pipeline"]["frames_processed"], time.time()
        cam = (frames - last_frames) / (frames_at - last_frames_at)
        last_frames, last_frames_at = frames, frames_at
        late_rate = late_share = None
        if late is not None and now_ms() - late_start >= args.every * 1000.0:
            late_window = late.window(since)
            late_rate = len(late_window) / args.every
            late_share = delivered(late_window)
        rss, fds = proc_stats(program.pid)
        row = dict(t=t, cam=cam, rate=rate, ratio=rate / cam if cam else None, p99=p99(delays),
                   hub_p99=p99(hub_delays), share=delivered(window), late=late_rate,
                   late_share=late_share, rss=rss, fds=fds, clients=h["clients"],
                   closed=h.get("slow_clients_closed"),
                   stream=stream_reader.rate(since, args.every) if stream_reader else None)
        rows.append(row)
        nan = float("nan")
        print(f"{t:6.0f} {cam:10.1f} {rate:9.1f} "
              f"{(row['ratio'] or 0) * 100:6.1f}% {(row['share'] or 0) * 100:6.1f}% "
              f"{row['p99'] or 0:7.1f} {row['hub_p99'] or 0:7.1f} "
              f"{late_rate if late_rate is not None else nan:7.1f} "
              f"{late_share * 100 if late_share is not None else nan:6.1f}% {rss:7.1f} "
              f"{fds:5d} {h['clients']:7d} {row['closed']!s:>6}"
              + (f" {row['stream']:9.1f}" if stream_reader else ""), flush=True)
    rss1, fds1 = proc_stats(program.pid)
    endings = {}
    for c in stalled:
        e = how_it_ended(c.sock)
        endings[e] = endings.get(e, 0) + 1
    late_rates = [r["late"] for r in rows if r["late"] is not None]
    ratios = [r["ratio"] for r in rows if r["ratio"] is not None]
    shares = [r["share"] for r in rows if r["share"] is not None]
    print()
    print(f"reader: pointer_fast at {min(ratios) * 100:.1f}% to {max(ratios) * 100:.1f}% of the "
          f"frame loop's rate and {min(shares) * 100:.1f}% to {max(shares) * 100:.1f}% of the "
          f"pointer_fast messages the pipeline made, in every {args.every:.0f} s window; p99 "
          f"delay over the run {p99(all_delays):.1f} ms from the frame's stamp, "
          f"{p99(all_hub_delays):.1f} ms from the message's making; reader ended: "
          f"{reader.ended or 'no'}")
    if late_rates:
        late_ratios = [r["late"] / r["cam"] for r in rows if r["late"] is not None and r["cam"]]
        late_shares = [r["late_share"] for r in rows if r["late_share"] is not None]
        print(f"late reader (joined at {args.late_at:.0f} s): {min(late_rates):.1f} to "
              f"{max(late_rates):.1f} pointer_fast/s, {min(late_ratios) * 100:.1f}% to "
              f"{max(late_ratios) * 100:.1f}% of the frame loop's rate, "
              f"{min(late_shares) * 100:.1f}% to {max(late_shares) * 100:.1f}% of those made")
    print(f"RSS {rss0:.1f} MB -> {rss1:.1f} MB ({(rss1 / rss0 - 1) * 100:+.1f}%); descriptors "
          f"{fds0} -> {fds1} ({(fds1 / fds0 - 1) * 100:+.1f}%)")
    print(f"stalled clients: {endings}; the hub closed {rows[-1]['closed']} as too slow")
    if stream_reader:
        rates = [r["stream"] for r in rows]
        stream_endings = {}
        for sock in stalled_streams:
            e = how_it_ended(sock)
            stream_endings[e] = stream_endings.get(e, 0) + 1
        print(f"content camera stream beside {len(stalled_streams)} stalled viewers: "
              f"{min(rates):.1f} to {max(rates):.1f} parts/s; stalled viewers: {stream_endings}")


if __name__ == "__main__":
    main()
