import assert from 'node:assert/strict';
import { test } from 'node:test';
import { mediaPlaylist, roundedSeconds } from './hls_playlist.js';
import { isInProgress, runTimeline, segmentsToMeasure } from './run_timeline.js';

const T0 = Date.UTC(2026, 11, 17, 8, 0, 0);
const NOW = T0 + 3600_000;

function manifest({ segments, segmentSeconds = 2, endedMs = null, updatedMs = NOW - 1000 }) {
  return {
    device: 'cam-1', runStartMs: T0, init: `cam-1/${T0}/init.mp4`, segments: segments.map((s) => T0 + s),
    segmentMs: segmentSeconds * 1000, endedMs, updatedMs, hasInit: true,
  };
}

// The playlist's lines as records: one per segment, with the tags that came before it.
function parse(text) {
  const lines = text.trimEnd().split('\n');
  const head = {};
  const segments = [];
  let pending = { discontinuity: false };
  for (const line of lines) {
    const tag = /^#(EXT[^:]*)(?::(.*))?$/.exec(line);
    if (!tag) {
      segments.push({ ...pending, uri: line });
      pending = { discontinuity: false };
    } else if (tag[1] === 'EXTINF') {
      pending.extinf = Number(tag[2].replace(/,$/, ''));
      assert.match(tag[2], /^\d+\.\d{3},$/);
    } else if (tag[1] === 'EXT-X-PROGRAM-DATE-TIME') {
      pending.pdt = Date.parse(tag[2]);
    } else if (tag[1] === 'EXT-X-DISCONTINUITY') {
      pending.discontinuity = true;
    } else {
      head[tag[1]] = tag[2] ?? true;
    }
  }
  return { head, segments, first: lines[0], last: lines[lines.length - 1] };
}

const cases = [
  {
    name: 'an ended run of even 2 s segments',
    m: { segments: [0, 2000, 4000, 6000], endedMs: T0 + 8100 },
    durations: { 6000: 2000 },
    extinf: [2, 2, 2, 2], gapsBefore: [], type: 'VOD', endlist: true, target: 2,
  },
  {
    name: 'a run that still records: an event playlist without an end',
    m: { segments: [0, 2000, 4000] },
    durations: {},
    extinf: [2, 2, 2], gapsBefore: [], type: 'EVENT', endlist: false, target: 2,
  },
  {
    name: 'no end time and a manifest 11 minutes old: ended with its process',
    m: { segments: [0, 2000], updatedMs: NOW - 11 * 60_000 },
    durations: {},
    extinf: [2, 2], gapsBefore: [], type: 'VOD', endlist: true, target: 2,
  },
  {
    name: 'two dropped segments: a discontinuity, the measured duration before it',
    m: { segments: [0, 2000, 8000, 10000], endedMs: T0 + 12000 },
    durations: { 2000: 2000, 10000: 1967 },
    extinf: [2, 2, 2, 1.967], gapsBefore: [8000], type: 'VOD', endlist: true, target: 2,
  },
  {
    name: 'unmeasured before a gap: the longest ordinary distance, never more than the distance',
    m: { segments: [0, 2033, 4066, 12000], endedMs: T0 + 14000 },
    durations: {},
    extinf: [2.033, 2.033, 2.033, 2.033], gapsBefore: [12000], type: 'VOD', endlist: true, target: 2,
  },
  {
    name: 'groups of pictures longer than the period: long segments are no gap',
    m: { segments: [0, 4000, 8000, 12000, 16000], segmentSeconds: 2, endedMs: T0 + 20000 },
    durations: { 16000: 4000 },
    extinf: [4, 4, 4, 4, 4], gapsBefore: [], type: 'VOD', endlist: true, target: 4,
  },
  {
    name: 'a far successor whose measured predecessor reaches it is no gap',
    m: { segments: [0, 2000, 4000, 9000], endedMs: T0 + 11000 },
    durations: { 4000: 4990, 9000: 2000 },
    extinf: [2, 2, 5, 2], gapsBefore: [], type: 'VOD', endlist: true, target: 5,
  },
  {
    name: 'target duration: 2.5 s rounds up to 3, 2.499 s down to 2',
    m: { segments: [0, 2499, 4998, 7498], endedMs: T0 + 10000 },
    durations: { 7498: 2000 },
    extinf: [2.499, 2.499, 2.5, 2], gapsBefore: [], type: 'VOD', endlist: true, target: 3,
  },
  {
    name: 'a single segment, unmeasured: the period',
    m: { segments: [0], segmentSeconds: 10, endedMs: null },
    durations: {},
    extinf: [10], gapsBefore: [], type: 'EVENT', endlist: false, target: 10,
  },
];

for (const c of cases) {
  test(`playlist: ${c.name}`, () => {
    const m = manifest(c.m);
    const durations = new Map(Object.entries(c.durations).map(([k, v]) => [T0 + Number(k), v]));
    const timeline = runTimeline(m, durations);
    const text = mediaPlaylist({
      timeline, inProgress: isInProgress(m, NOW),
      initUri: 'https://s3.example/init.mp4?sig=1', segmentUri: (ts) => `https://s3.example/${ts}.m4s?sig=1`,
    });
    const p = parse(text);
    assert.equal(p.first, '#EXTM3U');
    assert.equal(p.head['EXT-X-VERSION'], '6');
    assert.equal(p.head['EXT-X-MAP'], 'URI="https://s3.example/init.mp4?sig=1"');
    assert.equal(p.head['EXT-X-PLAYLIST-TYPE'], c.type);
    assert.equal(p.last === '#EXT-X-ENDLIST', c.endlist);
    assert.equal(p.head['EXT-X-ENDLIST'] === true, c.endlist);
    const target = Number(p.head['EXT-X-TARGETDURATION']);
    assert.equal(target, c.target);
    for (const s of p.segments) assert.ok(roundedSeconds(s.extinf * 1000) <= target, `${s.extinf} > ${target}`);
    assert.deepEqual(p.segments.map((s) => s.extinf), c.extinf);
    assert.deepEqual(p.segments.map((s) => s.pdt), m.segments, 'program date-time = segment timestamp');
    assert.deepEqual(p.segments.map((s) => s.uri), m.segments.map((ts) => `https://s3.example/${ts}.m4s?sig=1`));
    assert.deepEqual(p.segments.filter((s) => s.discontinuity).map((s) => s.pdt - T0), c.gapsBefore);
    // The gaps the run list shows are the ones the playlist marks.
    assert.deepEqual(timeline.gaps.map((g) => g.to_ms - T0), c.gapsBefore);
  });
}

test('a run without an end time has ended once the device began another', () => {
  const m = manifest({ segments: [0, 2000] });
  assert.equal(isInProgress(m, NOW), true);
  assert.equal(isInProgress(m, NOW, T0 + 5000), false);
  assert.equal(isInProgress(manifest({ segments: [0], endedMs: T0 + 100 }), NOW), false);
});

test('what is measured: the last segment first, then those before gap candidates, bounded', () => {
  const m = manifest({ segments: [0, 2000, 8000, 10000, 20000, 22000] });
  assert.deepEqual(segmentsToMeasure(m, 10).map((t) => t - T0), [22000, 2000, 10000]);
  assert.deepEqual(segmentsToMeasure(m, 2).map((t) => t - T0), [22000, 2000]);
  assert.deepEqual(segmentsToMeasure(manifest({ segments: [] }), 5), []);
});

test('the gaps of a run: from the end of the segment before to the next timestamp', () => {
  const t = runTimeline(manifest({ segments: [0, 2000, 9000] }), new Map([[T0 + 2000, 1500], [T0 + 9000, 2000]]));
  assert.deepEqual(t.gaps, [{ from_ms: T0 + 3500, to_ms: T0 + 9000 }]);
  assert.equal(t.start_ms, T0);
  assert.equal(t.end_ms, T0 + 11000);
});
