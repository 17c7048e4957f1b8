#!/usr/bin/env python3
# A scripted stand-in for quillmote-shell: reads scenario.json beside itself,
# records every command line it receives in received.txt, and answers.
import json, os, sys, time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "scenario.json")) as f:
    sc = json.load(f)
received = open(os.path.join(here, "received.txt"), "a", buffering=1)
received.write("ARGS " + json.dumps(sys.argv[1:]) + "\n")
out = sys.stdout


def say(obj):
    out.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
    out.flush()


if sc.get("exit_at_start"):
    sys.stderr.write("bad --mode=x\n")
    sys.exit(1)
say({"event": "started", "mode": "window", "url": "u", "pid": os.getpid()})
for line in sc.get("before_ready", []):
    say(line)
if "ready" in sc:
    say(dict({"event": "ready", "scale": 1.0, "url": "u"}, **sc["ready"]))
for line in sc.get("after_ready", []):
    say(line)
counts = {}
for raw in sys.stdin:
    received.write(raw)
    cmd = json.loads(raw)
    op = cmd.get("op")
    counts[op] = counts.get(op, 0) + 1
    rule = sc.get("replies", {}).get(op, {})
    if isinstance(rule, list):
        rule = rule[min(counts[op], len(rule)) - 1]
    if rule.get("silent"):
        continue
    if "delay" in rule:
        time.sleep(rule["delay"])
    for line in rule.get("lines", []):
        say(line)
    reply = {"id": cmd.get("id"), "ok": rule.get("ok", True)}
    reply.update(rule.get("fields", {}))
    if op == "click" and "fields" not in rule:
        reply.update({"x": int(cmd["x"] * 1920), "y": int(cmd["y"] * 1080)})
    say(reply)
    if rule.get("exit_after"):
        sys.exit(0)
    if op == "quit" and not rule.get("ignore_quit"):
        sys.exit(0)
if sc.get("exit_on_eof", True):
    sys.exit(0)
time.sleep(60)
