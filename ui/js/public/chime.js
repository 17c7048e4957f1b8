// The welcome chime, synthesised (no sound file to ship or fetch): two soft
// bell tones, a fifth apart, at the operator's volume as a linear gain.

export class Chime {
  constructor() {
    this.ctx = null;
  }

  play(volume) {
    if (!(volume > 0)) return;
    if (!this.ctx) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      this.ctx = new Ctx();
    }
    const ctx = this.ctx;
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
    const t0 = ctx.currentTime + 0.02;
    const master = ctx.createGain();
    master.gain.value = Math.min(1, volume) * 0.5;
    master.connect(ctx.destination);
    [[659.25, 0], [987.77, 0.14]].forEach(([freq, delay]) => {
      const osc = ctx.createOscillator();
      const env = ctx.createGain();
      osc.type = "sine";
      osc.frequency.value = freq;
      env.gain.setValueAtTime(0, t0 + delay);
      env.gain.linearRampToValueAtTime(1, t0 + delay + 0.012);
      env.gain.exponentialRampToValueAtTime(0.001, t0 + delay + 1.1);
      osc.connect(env).connect(master);
      osc.start(t0 + delay);
      osc.stop(t0 + delay + 1.2);
    });
  }
}
