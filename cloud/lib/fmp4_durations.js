// Durations read from fragmented-MP4 boxes: the track's time scale from an init segment
// (moov/trak/mdia/mdhd) and the sum of the sample durations of a media segment's movie
// fragment (moof/traf: tfhd's default duration, trun's per-sample ones). Only the boxes
// on the way are walked; anything malformed gives null.

// The boxes in [begin, end); null when one overruns the range, unless `cutOff` (a buffer
// that holds only the start of a file), where the list stops before it.
function boxes(buf, begin, end, cutOff = false) {
  const out = [];
  let at = begin;
  while (at + 8 <= end) {
    let size = buf.readUInt32BE(at);
    let header = 8;
    if (size === 1) {
      if (at + 16 > end) return cutOff ? out : null;
      size = Number(buf.readBigUInt64BE(at + 8));
      header = 16;
    } else if (size === 0) {
      size = end - at;
    }
    if (size < header) return null;
    if (at + size > end) return cutOff ? out : null;
    out.push({ type: buf.toString('latin1', at + 4, at + 8), start: at + header, end: at + size });
    at += size;
  }
  return out;
}

function child(buf, box, type) {
  return boxes(buf, box.start, box.end)?.find((b) => b.type === type) ?? null;
}

// The first box's type and full size at the start of `buf` ({type, size} or null), so a
// reader knows how many bytes to fetch to hold it whole.
export function leadingBox(buf) {
  if (buf.length < 8) return null;
  const size = buf.readUInt32BE(0);
  if (size === 1) return buf.length < 16 ? null : { type: buf.toString('latin1', 4, 8), size: Number(buf.readBigUInt64BE(8)) };
  return { type: buf.toString('latin1', 4, 8), size };
}

// Ticks per second of the (first) track, or null.
export function initTimescale(init) {
  const moov = boxes(init, 0, init.length)?.find((b) => b.type === 'moov');
  const trak = moov && child(init, moov, 'trak');
  const mdia = trak && child(init, trak, 'mdia');
  const mdhd = mdia && child(init, mdia, 'mdhd');
  if (!mdhd) return null;
  const at = mdhd.start + (init[mdhd.start] === 1 ? 20 : 12);
  if (at + 4 > mdhd.end) return null;
  return init.readUInt32BE(at) || null;
}

// The segment's duration in ticks (all track fragments of its first moof), or null.
// `buf` may end right after the moof (whatever follows it is cut off).
export function segmentTicks(buf) {
  const moof = boxes(buf, 0, buf.length, true)?.find((b) => b.type === 'moof');
  if (!moof) return null;
  let total = 0;
  let found = false;
  for (const traf of boxes(buf, moof.start, moof.end) ?? []) {
    if (traf.type !== 'traf') continue;
    const tfhd = child(buf, traf, 'tfhd');
    if (!tfhd || tfhd.end - tfhd.start < 8) return null;
    const tfhdFlags = buf.readUInt32BE(tfhd.start) & 0xffffff;
    let at = tfhd.start + 8;
    if (tfhdFlags & 0x01) at += 8; // base data offset
    if (tfhdFlags & 0x02) at += 4; // sample description index
    const defaultDuration = tfhdFlags & 0x08 && at + 4 <= tfhd.end ? buf.readUInt32BE(at) : null;
    for (const trun of boxes(buf, traf.start, traf.end) ?? []) {
      if (trun.type !== 'trun') continue;
      const flags = buf.readUInt32BE(trun.start) & 0xffffff;
      const count = buf.readUInt32BE(trun.start + 4);
      let p = trun.start + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
      const per = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length * 4;
      if (!(flags & 0x100)) {
        if (defaultDuration === null) return null;
        total += defaultDuration * count;
      } else {
        if (p + per * count > trun.end) return null;
        for (let i = 0; i < count; i++, p += per) total += buf.readUInt32BE(p);
      }
      found = true;
    }
  }
  return found ? total : null;
}
