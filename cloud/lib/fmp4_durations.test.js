import assert from 'node:assert/strict';
import { test } from 'node:test';
import { initTimescale, segmentTicks } from './fmp4_durations.js';

const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const box = (type, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([u32(8 + body.length), Buffer.from(type, 'latin1'), body]);
};
const full = (version, flags) => u32((version << 24) | flags);

// moof/traf with a tfhd (flags, default duration) and one trun per list of durations.
function segment({ tfhdFlags = 0x020000, defaultDuration, runs, mdatBytes = 100 }) {
  const tfhd = box('tfhd', full(0, tfhdFlags), u32(1), ...(defaultDuration ? [u32(defaultDuration)] : []));
  const truns = runs.map(({ flags, durations, count }) => {
    const n = durations ? durations.length : count;
    const per = durations ? durations.map((d) => Buffer.concat([u32(d), u32(10), u32(0), u32(0)])) : [];
    return box('trun', full(1, flags), u32(n), u32(0), ...per);
  });
  const moof = box('moof', box('mfhd', full(0, 0), u32(1)), box('traf', tfhd, box('tfdt', full(0, 0), u32(0)), ...truns));
  return Buffer.concat([moof, box('mdat', Buffer.alloc(mdatBytes))]);
}

test('segment durations: per-sample, default, several runs, cut off after the moof', () => {
  const cases = [
    ['per-sample durations', segment({ runs: [{ flags: 0xf01, durations: [3000, 3000, 3003] }] }), 9003],
    ['the default of tfhd', segment({ tfhdFlags: 0x020008, defaultDuration: 3000, runs: [{ flags: 0x201, count: 4 }] }), 12000],
    ['two runs', segment({ runs: [{ flags: 0xf01, durations: [1, 2] }, { flags: 0x301, durations: [4] }] }), 7],
  ];
  for (const [name, bytes, ticks] of cases) {
    assert.equal(segmentTicks(bytes), ticks, name);
    const moofSize = bytes.readUInt32BE(0);
    assert.equal(segmentTicks(bytes.subarray(0, moofSize + 20)), ticks, `${name}, mdat cut off`);
  }
  assert.equal(segmentTicks(segment({ runs: [{ flags: 0x201, count: 4 }] })), null, 'no duration anywhere');
  const whole = segment({ runs: [{ flags: 0xf01, durations: [3000, 3000] }] });
  assert.equal(segmentTicks(whole.subarray(0, 40)), null, 'moof cut off');
  assert.equal(segmentTicks(Buffer.from('not mp4 at all')), null);
});

test('time scale of an init segment, mdhd version 0 and 1', () => {
  const mdhd0 = box('mdhd', full(0, 0), u32(0), u32(0), u32(90000), u32(0), u32(0));
  const mdhd1 = box('mdhd', full(1, 0), Buffer.alloc(16), u32(48000), Buffer.alloc(12));
  for (const [mdhd, scale] of [[mdhd0, 90000], [mdhd1, 48000]]) {
    const init = Buffer.concat([box('ftyp', Buffer.from('isom')), box('moov', box('trak', box('mdia', mdhd)))]);
    assert.equal(initTimescale(init), scale);
  }
  assert.equal(initTimescale(box('ftyp', Buffer.from('isom'))), null);
});
