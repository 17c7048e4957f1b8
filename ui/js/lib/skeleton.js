// Drawing the Camera Setup overlay: the body's 33 landmarks (17 COCO points
// first, then the pose model's other 16), hands' 21 points, the hand crop
// and the shoulder midpoint, all given in the frame's mirrored pixels.

export const BODY_LINKS = [
  [0, 1], [0, 2], [1, 3], [2, 4], [5, 6], [5, 7], [7, 9], [6, 8], [8, 10], [5, 11], [6, 12], [11, 12],
  [11, 13], [13, 15], [12, 14], [14, 16], [21, 22], [9, 23], [9, 25], [23, 25], [9, 27], [10, 24], [10, 26],
  [24, 26], [10, 28], [15, 29], [29, 31], [15, 31], [16, 30], [30, 32], [16, 32],
];

export const HAND_LINKS = [
  [0, 1], [1, 2], [2, 3], [3, 4], [0, 5], [5, 6], [6, 7], [7, 8], [5, 9], [9, 10], [10, 11], [11, 12],
  [9, 13], [13, 14], [14, 15], [15, 16], [13, 17], [17, 18], [18, 19], [19, 20], [0, 17],
];

// The rectangle an image of size fw x fh occupies inside a w x h box with
// object-fit: contain.
export function containRect(w, h, fw, fh) {
  if (!fw || !fh) return { x: 0, y: 0, s: 1 };
  const s = Math.min(w / fw, h / fh);
  return { x: (w - fw * s) / 2, y: (h - fh * s) / 2, s };
}

function line(ctx, pts, links, rect) {
  ctx.beginPath();
  for (const [a, b] of links) {
    const p = pts[a];
    const q = pts[b];
    if (!p || !q) continue;
    ctx.moveTo(rect.x + p[0] * rect.s, rect.y + p[1] * rect.s);
    ctx.lineTo(rect.x + q[0] * rect.s, rect.y + q[1] * rect.s);
  }
  ctx.stroke();
}

function dots(ctx, pts, r, rect) {
  for (const p of pts) {
    if (!p) continue;
    ctx.beginPath();
    ctx.arc(rect.x + p[0] * rect.s, rect.y + p[1] * rect.s, r, 0, Math.PI * 2);
    ctx.fill();
  }
}

// Draws one "camera_setup_state" payload on a canvas laid over the picture.
export function drawSetupState(canvas, payload, colours) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const hgt = canvas.clientHeight;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(hgt * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(hgt * dpr);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, hgt);
  if (!payload) return;
  const rect = containRect(w, hgt, payload.frame_w, payload.frame_h);
  ctx.lineWidth = 2;
  ctx.lineCap = "round";

  const body = (payload.body_keypoints_px || []).map((p) => (p && p[2] >= 0.5 ? p : null));
  ctx.strokeStyle = colours.body;
  ctx.fillStyle = colours.body;
  line(ctx, body, BODY_LINKS, rect);
  dots(ctx, body, 3, rect);

  if (payload.roi) {
    const r = payload.roi;
    ctx.strokeStyle = r.mode === "tracking" ? colours.good : colours.warn;
    ctx.setLineDash([6, 4]);
    ctx.strokeRect(rect.x + r.x1 * rect.s, rect.y + r.y1 * rect.s, r.w * rect.s, r.h * rect.s);
    ctx.setLineDash([]);
  }

  const hands = Object.values(payload.hands_px || {});
  if (payload.hand_landmarks_px) hands.push(payload.hand_landmarks_px);
  ctx.strokeStyle = colours.hand;
  ctx.fillStyle = colours.hand;
  for (const pts of hands) {
    line(ctx, pts, HAND_LINKS, rect);
    dots(ctx, pts, 2.5, rect);
  }

  if (Array.isArray(payload.face_landmarks_px)) {
    ctx.fillStyle = colours.face;
    dots(ctx, payload.face_landmarks_px.filter((_, i) => i % 4 === 0), 1.2, rect);
  }

  if (payload.shoulder_mid_px) {
    const [x, y] = payload.shoulder_mid_px;
    ctx.strokeStyle = colours.accent;
    ctx.beginPath();
    ctx.moveTo(rect.x + x * rect.s - 9, rect.y + y * rect.s);
    ctx.lineTo(rect.x + x * rect.s + 9, rect.y + y * rect.s);
    ctx.moveTo(rect.x + x * rect.s, rect.y + y * rect.s - 9);
    ctx.lineTo(rect.x + x * rect.s, rect.y + y * rect.s + 9);
    ctx.stroke();
  }
  // The frame's centre line: the person should stand on it.
  ctx.strokeStyle = "rgba(255,255,255,0.25)";
  ctx.setLineDash([4, 6]);
  ctx.beginPath();
  ctx.moveTo(rect.x + (payload.frame_w / 2) * rect.s, rect.y);
  ctx.lineTo(rect.x + (payload.frame_w / 2) * rect.s, rect.y + payload.frame_h * rect.s);
  ctx.stroke();
  ctx.setLineDash([]);
}
