#!/usr/bin/env bash
# Assembles the landmarker bundles in models/ from the model files in models/tflite/ (put
# there by 10-models.sh):
#   pose_landmarker_lite.task  pose_detector.tflite, pose_landmarks_detector.tflite
#   hand_landmarker.task       hand_detector.tflite, hand_landmarks_detector.tflite
#   face_landmarker.task       the shared bundle (478 points and blendshapes) when it exists,
#                              else face_detector.tflite, face_landmarks_detector.tflite
#                              (468 points, no blendshape model)
# Members are stored uncompressed. A bundle whose members already equal their sources is left
# alone, so a second run does nothing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SRC="$ROOT/models/tflite"
OUT="$ROOT/models"
SHARED="${QM_SHARED_DIR:-}"
if [[ -z "$SHARED" ]]; then
  SHARED="$ROOT/../shared"
  [[ -d "$SHARED" || ! -d "$ROOT/../../shared" ]] || SHARED="$ROOT/../../shared"
fi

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

FACE_TASK="$SHARED/models/face_landmarker.task"
if [[ -f "$FACE_TASK" ]]; then
  if ! cmp -s "$FACE_TASK" "$OUT/face_landmarker.task"; then
    install -m 0644 "$FACE_TASK" "$OUT/face_landmarker.task.part"
    mv "$OUT/face_landmarker.task.part" "$OUT/face_landmarker.task"
    echo "20-bundles: copied $FACE_TASK"
  fi
else
  echo "20-bundles: $FACE_TASK not found; building a face bundle without blendshapes" >&2
  bundle face_landmarker.task \
    face_detector.tflite=face_detection_short_range.tflite \
    face_landmarks_detector.tflite=face_landmark.tflite
fi
echo "20-bundles: model bundles ready"
