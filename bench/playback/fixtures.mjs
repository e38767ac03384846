// What the playback benchmarks store: an init segment whose track has a 90 kHz time
// scale, and a media segment whose movie fragment holds 900 samples of 3000 ticks (30 s),
// with 1000 bytes of media: what the playlist reads to measure a segment.
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const box = (type, ...parts) => { const body = Buffer.concat(parts); return Buffer.concat([u32(8 + body.length), Buffer.from(type, 'latin1'), body]); };

export const INIT = Buffer.concat([box('ftyp', Buffer.from('isom')),
  box('moov', box('trak', box('mdia', box('mdhd', u32(0), u32(0), u32(0), u32(90000), u32(0), u32(0)))))]);
const samples = Array.from({ length: 900 }, () => Buffer.concat([u32(3000), u32(5000), u32(0), u32(0)]));
export const SEGMENT = Buffer.concat([box('moof', box('mfhd', u32(0), u32(1)), box('traf',
  box('tfhd', u32(0x020000), u32(1)), box('tfdt', u32(0), u32(0)), box('trun', u32(0x01000f01), u32(900), u32(0), ...samples))),
  box('mdat', Buffer.alloc(1000))]);

export const SEGMENT_MS = 30_000;
export const PER_DAY = 86_400_000 / SEGMENT_MS;
export const DROPPED = new Set([500, 1500, 2500]);

// A day's run from `start`: its segment times (three dropped) and those the playlist
// measures (the last one and those before the gaps).
export function dayRun(start) {
  const all = Array.from({ length: PER_DAY }, (_, i) => start + i * SEGMENT_MS + (i % 7));
  return {
    segments: all.filter((_, i) => !DROPPED.has(i)),
    measured: [all[499], all[1499], all[2499], all[PER_DAY - 1]],
  };
}

export const manifestOf = (device, start, segments) => ({
  codec: 'h264', ended_ms: start + 86_400_000, init: `${device}/${start}/init.mp4`, mac: device,
  run_start_ms: start, segment_seconds: 30, segments, updated_ms: start + 86_400_100, v: 1,
});
