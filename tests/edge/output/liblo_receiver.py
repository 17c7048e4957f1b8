"""Receives OSC datagrams with liblo and prints what liblo decoded, one JSON
line per event: the port first, then every bundle's start (with its time
tag) and end, and every message with its address, type tags and arguments.
Ends at the message /interop/done or after 20 seconds."""

import json
import sys
import time

import liblo


def main():
    server = liblo.Server()
    done = []

    def emit(record):
        sys.stdout.write(json.dumps(record) + "\n")

    def on_message(path, args, types, src):
        if path == "/interop/done":
            done.append(True)
            return
        emit({"event": "message", "path": path, "types": types, "args": list(args)})

    def on_start(timetag, user_data):
        emit({"event": "bundle_start", "timetag": timetag})

    def on_end(user_data):
        emit({"event": "bundle_end"})

    server.add_method(None, None, on_message)
    server.add_bundle_handlers(on_start, on_end)
    emit({"event": "port", "port": server.port})
    sys.stdout.flush()
    deadline = time.monotonic() + 20.0
    while not done and time.monotonic() < deadline:
        server.recv(50)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
