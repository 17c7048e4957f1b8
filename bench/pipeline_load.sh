#!/usr/bin/env bash
# Runs bench/pipeline_bench on the machine as it is, or beside a CPU hog that
# keeps all cores but two busy, a number of times, and prints one line of
# figures per run.
#
#   bench/pipeline_load.sh [--hog] [--runs N] [--bench PATH] [--filter REGEX]
#                          [--clip NAME]
#
# The hog is one `while True: pass` per core but two (python3), started before
# each run and ended after it. With --hog, one run without it comes first, and
# each run beside the hog also says on how many of the frames where that run
# moved the cursor it moved it too. The default filter is the 30 fps
# interaction path at 4 and 1 inference threads. --clip names the test video
# played as the camera (QM_BENCH_CLIP of pipeline_bench). The share of the
# idle run's moves means most with raised_hand_signs_pointing_up.mp4, whose
# pointing finger moves the cursor on the same frames in every run: on the
# default thumbs-up clip the cursor moves only where the hand model reads the
# raised thumb as an index finger, which one run does and another does not.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH="$ROOT/build/bench/pipeline_bench"
FILTER='BM_InteractionPath_at_30fps/[41]/'
RUNS=1
HOG=0
while [ $# -gt 0 ]; do
  case "$1" in
    --hog) HOG=1 ;;
    --runs) RUNS="$2"; shift ;;
    --bench) BENCH="$2"; shift ;;
    --filter) FILTER="$2"; shift ;;
    --clip) export QM_BENCH_CLIP="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

HOG_PIDS=()
stop_hog() {
  for pid in "${HOG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${HOG_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  HOG_PIDS=()
}
trap stop_hog EXIT

OUT="$(mktemp -d)"
mkdir -p "$OUT/ref"
if [ "$HOG" = 1 ]; then
  QM_BENCH_MOVES="$OUT/ref" "$BENCH" --benchmark_filter="$FILTER" >/dev/null 2>"$OUT/ref.err" || {
    cat "$OUT/ref.err" >&2
    exit 1
  }
fi
for run in $(seq 1 "$RUNS"); do
  mkdir -p "$OUT/run$run"
  if [ "$HOG" = 1 ]; then
    for _ in $(seq 1 $(( $(nproc) - 2 ))); do
      python3 -c 'while True: pass' &
      HOG_PIDS+=($!)
    done
  fi
  QM_BENCH_MOVES="$OUT/run$run" "$BENCH" --benchmark_filter="$FILTER" \
    --benchmark_out="$OUT/run$run.json" --benchmark_out_format=json >/dev/null \
    2>"$OUT/run$run.err" || {
    cat "$OUT/run$run.err" >&2
    exit 1
  }
  stop_hog
  python3 - "$OUT/run$run.json" "$run" "$HOG" "$OUT/run$run" "$OUT/ref" <<'PY'
import json, os, sys
data = json.load(open(sys.argv[1]))
def moves(folder, name):
    # BM_X/4/iterations:1/real_time -> X_4.moves
    case, threads = name.split("/")[0][3:], name.split("/")[1]
    p = os.path.join(folder, f"{case}_{threads}.moves")
    return open(p).read().strip() if os.path.exists(p) else None
for b in data["benchmarks"]:
    c = {k: v for k, v in b.items() if isinstance(v, (int, float))}
    cpu = " ".join(f"{k[4:]}={c[k]:.2f}" for k in sorted(c) if k.startswith("cpu_") and k != "cpu_time")
    kept = ""
    ref, got = moves(sys.argv[5], b["name"]), moves(sys.argv[4], b["name"])
    if ref and got:
        want = [i for i, m in enumerate(ref) if m == "1"]
        both = sum(1 for i in want if i < len(got) and got[i] == "1")
        share = 100.0 * both / len(want) if want else 100.0
        kept = f", moves on {share:.0f}% of the idle run's {len(want)} frames with one"
    print(f"run {sys.argv[2]} hog={sys.argv[3]} {b['name']}: "
          f"cursor median {c['cursor_median_ms']:.1f} ms p99 {c['cursor_p99_ms']:.1f} ms, "
          f"moves {c['cursor_moves']:.0f}{kept}, processed {c['processed_fps']:.1f}/s "
          f"(delivered {c['delivered_fps']:.1f}), frame median {c['frame_median_ms']:.1f} ms "
          f"p99 {c['frame_p99_ms']:.1f} ms, body {c['body_fps']:.1f}/s, "
          f"rss {c['peak_rss_mb']:.0f} MB, cores: {cpu}")
PY
done
rm -rf "$OUT"
