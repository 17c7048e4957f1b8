#!/usr/bin/env bash
# The running program on the recorded clip as its camera: the CPU it uses per
# 30 processed frames a second, by thread, and its peak memory. It runs in the
# network namespace qm-pipeline (its own port 8080; QM_BENCH_NETNS names
# another, for a second run at the same time), optionally beside a CPU
# hog that keeps all cores but two busy.
#
#   bench/program_cpu.sh [--hog] [--seconds S] [--runs N] [--program PATH]
#
# The window is S seconds (15) once the program has processed its first 30
# frames; the figures are deltas of /proc/<pid>/task/*/stat over it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PROGRAM="$ROOT/build/Quillmote"
CLIP="$ROOT/../../shared/testdata/videos/person_raises_hand_thumbs_up_720p.mp4"
[ -f "$CLIP" ] || CLIP="/work/shared/testdata/videos/person_raises_hand_thumbs_up_720p.mp4"
SECONDS_WINDOW=15
RUNS=1
HOG=0
NS="${QM_BENCH_NETNS:-qm-pipeline}"
while [ $# -gt 0 ]; do
  case "$1" in
    --hog) HOG=1 ;;
    --seconds) SECONDS_WINDOW="$2"; shift ;;
    --runs) RUNS="$2"; shift ;;
    --program) PROGRAM="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

ip netns add "$NS" 2>/dev/null || true
ip netns exec "$NS" ip link set lo up

# The program ends on SIGINT; the hog's processes, started in the background
# of this script, ignore it (as every background job of a script does) and
# are ended with SIGTERM.
PIDS=()
HOG_PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${HOG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}" "${HOG_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
  HOG_PIDS=()
}
trap cleanup EXIT

health() { ip netns exec "$NS" curl -s --max-time 2 http://127.0.0.1:8080/api/health || true; }

# tid -> "comm<TAB>utime+stime ticks" for every thread of $1.
snapshot() {
  for t in /proc/"$1"/task/*; do
    local comm stat
    comm="$(cat "$t/comm" 2>/dev/null)" || continue
    stat="$(cat "$t/stat" 2>/dev/null)" || continue
    stat="${stat##*) }"
    # shellcheck disable=SC2086
    set -- $stat
    printf '%s\t%s\t%s\n' "${t##*/}" "$comm" "$(( ${12} + ${13} ))"
  done
}

for run in $(seq 1 "$RUNS"); do
  WORK="$(mktemp -d)"
  ip netns exec "$NS" env QUILLMOTE_CAMERA_FILE="$CLIP" "$PROGRAM" >"$WORK/log" 2>&1 &
  APP=$!
  PIDS=("$APP")
  frames=0
  for _ in $(seq 1 600); do
    frames="$(health | python3 -c 'import json,sys
try: print(json.load(sys.stdin)["pipeline"]["frames_processed"])
except Exception: print(0)')"
    [ "$frames" -ge 30 ] && break
    sleep 0.1
  done
  if [ "$frames" -lt 30 ]; then
    echo "the program processed no frames; its log:" >&2
    tail -20 "$WORK/log" >&2
    exit 1
  fi
  if [ "$HOG" = 1 ]; then
    for _ in $(seq 1 $(( $(nproc) - 2 ))); do
      python3 -c 'while True: pass' &
      HOG_PIDS+=($!)
    done
  fi
  f0="$(health | python3 -c 'import json,sys; print(json.load(sys.stdin)["pipeline"]["frames_processed"])')"
  snapshot "$APP" >"$WORK/before"
  t0="$(date +%s.%N)"
  sleep "$SECONDS_WINDOW"
  snapshot "$APP" >"$WORK/after"
  t1="$(date +%s.%N)"
  f1="$(health | python3 -c 'import json,sys; print(json.load(sys.stdin)["pipeline"]["frames_processed"])')"
  hwm="$(awk '/VmHWM/ {print $2}' /proc/"$APP"/status)"
  cleanup
  python3 - "$WORK/before" "$WORK/after" "$t0" "$t1" "$f0" "$f1" "$hwm" "$run" "$HOG" <<'PY'
import os, sys
before, after, t0, t1, f0, f1, hwm, run, hog = sys.argv[1:]
tick = os.sysconf("SC_CLK_TCK")
def load(p):
    out = {}
    for line in open(p):
        tid, comm, ticks = line.rstrip("\n").split("\t")
        out[tid] = (comm, int(ticks))
    return out
b, a = load(before), load(after)
groups = [("EdgePipeline", "frame_loop"), ("CameraCapture", "capture"), ("BodyDetector", "body"),
          ("hand-inf", "hand_pool"), ("face-inf", "face_pool"),
          ("CameraStreamEnc", "stream_encode"), ("MaskEncode", "mask_encode")]
elapsed = float(t1) - float(t0)
cores = {}
for tid, (comm, ticks) in a.items():
    used = ticks - b.get(tid, (comm, 0))[1]
    g = next((name for prefix, name in groups if comm.startswith(prefix)), "other")
    cores[g] = cores.get(g, 0.0) + used / tick / elapsed
total = sum(cores.values())
fps = (int(f1) - int(f0)) / elapsed
per30 = total * 30.0 / fps if fps > 0 else 0.0
parts = " ".join(f"{g}={c:.2f}" for g, c in sorted(cores.items()))
print(f"run {run} hog={hog}: processed {fps:.1f}/s, {total:.2f} cores, "
      f"{per30:.2f} cores per 30 frames/s, peak rss {int(hwm) / 1024:.0f} MB, by thread: {parts}")
PY
  rm -rf "$WORK"
done
