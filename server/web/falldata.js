// Reads the service's fall data (version 1): a header object and, for every
// body, its position, rotation and hit flash at every frame. See the
// service's FallData.h for the format.

const CHANNELS = 8;

export function decodeFallData(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(buffer);
  const magic = String.fromCharCode(...bytes.subarray(0, 4));
  if (bytes.length < 18 || magic !== 'VKFD') throw new Error('this is not fall data');
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`fall data version ${version} is not one this page reads`);
  const headerSize = view.getUint32(8, true);
  const header = JSON.parse(new TextDecoder().decode(bytes.subarray(12, 12 + headerSize)));
  let at = 12 + headerSize;
  const frames = view.getUint32(at, true);
  const bodies = view.getUint16(at + 4, true);
  at += 6;
  if (bodies !== header.bodies.length) throw new Error('the fall data does not match its header');

  // values[channel][frame], channels body by body.
  const channels = [];
  for (let c = 0; c < bodies * CHANNELS; c++) {
    const values = new Float64Array(frames);
    let before = 0;
    let beforeThat = 0;
    for (let f = 0; f < frames; f++) {
      let raw = 0;
      let scale = 1;
      for (;;) {
        if (at >= bytes.length) throw new Error('the fall data is cut short');
        const b = bytes[at++];
        raw += (b & 0x7f) * scale;
        if (b < 0x80) break;
        scale *= 128;
      }
      const delta = raw % 2 === 0 ? raw / 2 : -(raw + 1) / 2;
      const predicted = f === 0 ? 0 : f === 1 ? before : 2 * before - beforeThat;
      const value = predicted + delta;
      values[f] = value;
      beforeThat = before;
      before = value;
    }
    channels.push(values);
  }
  return { header, frames, bodies, channels };
}

// Body b at frame f: position [x, y, z], quaternion [w, x, y, z] and hit
// flash 0..1. The last frame's positions are the exact ones of the header.
export function poseAt(fall, b, f) {
  const c = b * CHANNELS;
  const ch = fall.channels;
  const last = f === fall.frames - 1 && fall.header.final && fall.header.final[b];
  const unit = fall.header.positionUnit;
  const position = last
    ? fall.header.final[b].slice()
    : [ch[c][f] / unit, ch[c + 1][f] / unit, ch[c + 2][f] / unit];
  const q = [ch[c + 3][f], ch[c + 4][f], ch[c + 5][f], ch[c + 6][f]].map((v) => v / fall.header.rotationUnit);
  const length = Math.hypot(q[0], q[1], q[2], q[3]) || 1;
  return { position, quaternion: q.map((v) => v / length), flash: ch[c + 7][f] / 255 };
}
