import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseRunManifest } from './run_manifest.js';

const RUN = 1765880400000;
const good = {
  codec: 'h264', ended_ms: null, init: `cam-1/${RUN}/init.mp4`, mac: 'cam1', run_start_ms: RUN,
  segment_seconds: 10, segments: [RUN, RUN + 10033], updated_ms: RUN + 12000, v: 1,
};
const parse = (value) => parseRunManifest(Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)), 'cam-1', RUN);

test('a manifest as the camera writes it', () => {
  const { manifest } = parse(good);
  assert.deepEqual(manifest, {
    device: 'cam-1', runStartMs: RUN, init: `cam-1/${RUN}/init.mp4`, segments: [RUN, RUN + 10033],
    segmentMs: 10000, endedMs: null, updatedMs: RUN + 12000, hasInit: true,
  });
});

test('segments out of order or repeated are sorted and counted once', () => {
  const { manifest } = parse({ ...good, segments: [RUN + 20000, RUN, RUN + 20000] });
  assert.deepEqual(manifest.segments, [RUN, RUN + 20000]);
});

test('an init key outside the run folder is not followed', () => {
  for (const init of ['other-cam/1/init.mp4', `cam-1/${RUN}/../x/init.mp4`, `cam-1/${RUN}1/init.mp4`, '', 7]) {
    const { manifest } = parse({ ...good, init });
    assert.equal(manifest.init, `cam-1/${RUN}/init.mp4`, String(init));
  }
});

test('manifests that are not what a camera writes are refused', () => {
  const cases = [
    ['{', /not valid JSON/],
    ['[]', /not an object/],
    [{ ...good, v: 2 }, /version/],
    [{ ...good, run_start_ms: RUN + 1 }, /differs from the folder/],
    [{ ...good, segment_seconds: 0 }, /segment_seconds/],
    [{ ...good, segment_seconds: 2.5 }, /segment_seconds/],
    [{ ...good, segments: 'x' }, /segments/],
    [{ ...good, segments: [RUN, -1] }, /segments/],
    [{ ...good, segments: [RUN, 1e300] }, /segments/],
    [{ ...good, ended_ms: 'soon' }, /ended_ms/],
    [{ ...good, segments: new Array(100_001).fill(0) }, /segments/],
    [{ ...good, segments: Array.from({ length: 43_201 }, (_, i) => RUN + 2000 * i) }, /more than 43200/],
  ];
  for (const [value, error] of cases) assert.match(parse(value).error, error, JSON.stringify(value).slice(0, 60));
  assert.match(parseRunManifest(Buffer.alloc(4 * 1024 * 1024 + 1, 32), 'cam-1', RUN).error, /too large/);
  assert.match(parseRunManifest(Buffer.alloc(1024 * 1024 + 1, 32), 'cam-1', RUN).error, /too large/);
});

test('"updated_ms" is believed up to five minutes past the time the store took the manifest', () => {
  const stored = RUN + 60_000;
  const cases = [
    // [updated_ms, storedAtMs, updatedMs read]
    [RUN + 12_000, stored, RUN + 12_000],
    [stored + 300_000, stored, stored + 300_000],
    [253402300799999, stored, stored + 300_000],
    [253402300799999, null, 253402300799999],
  ];
  for (const [updated, storedAtMs, want] of cases) {
    const { manifest } = parseRunManifest(Buffer.from(JSON.stringify({ ...good, updated_ms: updated })),
      'cam-1', RUN, { storedAtMs });
    assert.equal(manifest.updatedMs, want, `${updated} stored at ${storedAtMs}`);
  }
});
