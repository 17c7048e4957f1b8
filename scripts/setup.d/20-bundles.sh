#!/usr/bin/env bash
# Assembles the landmarker bundles in models/ from the model files in models/tflite/ (put
# there by 10-models.sh):
#   pose_landmarker_lite.task  pose_detector.tflite, pose_landmarks_detector.tflite
#   hand_landmarker.task       hand_detector.tflite, hand_landmarks_detector.tflite
#   face_landmarker.task       a copy of models-shipped/face_landmarker.task (478 points and
#                              the blendshape model), checked against scripts/models.sha256
# Members are stored uncompressed. A bundle whose members already equal their sources is left
# alone, so a second run does nothing. Setup fails rather than leave a bundle the program cannot
# load: the program refuses to start without the whole face bundle.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SRC="$ROOT/models/tflite"
OUT="$ROOT/models"
SUMS="$ROOT/scripts/models.sha256"
FACE_TASK=models-shipped/face_landmarker.task

# bundle NAME MEMBER=SOURCE...: builds models/NAME from models/tflite/SOURCE files.
bundle() {
  local name="$1"
  shift
  local target="$OUT/$name" pair member source up_to_date=1
  for pair in "$@"; do
    source="$SRC/${pair#*=}"
    if [[ ! -f "$source" ]]; then
      echo "20-bundles: $source missing; run scripts/setup.d/10-models.sh first" >&2
      exit 1
    fi
  done
  if [[ -f "$target" ]]; then
    for pair in "$@"; do
      member="${pair%%=*}"
      source="$SRC/${pair#*=}"
      unzip -p "$target" "$member" 2>/dev/null | cmp -s - "$source" || up_to_date=0
    done
  else
    up_to_date=0
  fi
  ((up_to_date)) && return 0

  rm -rf "$WORK" && mkdir -p "$WORK"
  for pair in "$@"; do
    cp "$SRC/${pair#*=}" "$WORK/${pair%%=*}"
  done
  rm -f "$target.part"
  (cd "$WORK" && zip -q -X -0 "$target.part" "${@%%=*}")
  mv "$target.part" "$target"
  echo "20-bundles: built models/$name"
}

mkdir -p "$OUT"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
bundle pose_landmarker_lite.task \
  pose_detector.tflite=pose_detection.tflite \
  pose_landmarks_detector.tflite=pose_landmark_lite.tflite
bundle hand_landmarker.task \
  hand_detector.tflite=palm_detection_full.tflite \
  hand_landmarks_detector.tflite=hand_landmark_full.tflite

face_sum="$(awk -v p="$FACE_TASK" '$2 == p { print $1 }' "$SUMS")"
if [[ -z "$face_sum" || ! -f "$ROOT/$FACE_TASK" ||
  "$(sha256sum "$ROOT/$FACE_TASK" | cut -d' ' -f1)" != "$face_sum" ]]; then
  echo "20-bundles: $FACE_TASK is missing or does not match its SHA-256 in" \
    "scripts/models.sha256; the program cannot start without it." \
    "Restore it with: git checkout -- $FACE_TASK" >&2
  exit 1
fi
if ! cmp -s "$ROOT/$FACE_TASK" "$OUT/face_landmarker.task"; then
  install -m 0644 "$ROOT/$FACE_TASK" "$OUT/face_landmarker.task.part"
  mv "$OUT/face_landmarker.task.part" "$OUT/face_landmarker.task"
  echo "20-bundles: copied $FACE_TASK"
fi
echo "20-bundles: model bundles ready"
