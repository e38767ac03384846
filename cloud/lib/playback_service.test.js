// The playback service's routes in this process, on a fake bucket (testing/fake_s3_client.js):
// what an operator sees of an ordinary camera, and what a request may cost when a device
// has filled its folder with whatever its token lets it write.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FakeS3Client } from '../testing/fake_s3_client.js';
import {
  createPlaybackService, MAX_GAPS_LISTED, MAX_LISTING_BYTES, MAX_RUNS_READ, MEASURED_SEGMENTS,
} from './playback_service.js';
import { MAX_RUN_PAGES } from './recording_reader.js';
import { MAX_MANIFEST_BYTES } from './run_manifest.js';
import { TokenTable } from './tokens.js';
import { UrlSigner } from './url_signer.js';

const NOW = new Date('2026-01-10T12:00:00Z');
const DAY = Date.UTC(2026, 0, 10);
const DAY_MS = 86_400_000;
const TOKEN = 'operator-token-0123456789';
const OTHER_TOKEN = 'another-operator-token-0123';
const credentials = { accessKeyId: 'AKIDTEST', secretAccessKey: 'secret' };

const manifestText = (device, run, { segments, seconds = 2, ended = null, updated = NOW.getTime() }) =>
  `{"codec":"h264","ended_ms":${ended},"init":"${device}/${run}/init.mp4","mac":"${device}",` +
  `"run_start_ms":${run},"segment_seconds":${seconds},"segments":[${segments.join(',')}],` +
  `"updated_ms":${updated},"v":1}`;

// Segment times of a run: `count` segments every `step` ms; with `holes`, one left out
// after every second segment (a gap every two segments).
const times = (run, count, step = 2000, holes = false) =>
  Array.from({ length: count }, (_, i) => run + step * (holes ? i + Math.floor(i / 2) : i));

// `options.segments` may be a function: the manifest is then made when first read.
function putManifest(store, device, run, options, storeOptions) {
  let bytes = null;
  store.put(`${device}/${run}/manifest.json`, () => {
    bytes ??= Buffer.from(manifestText(device, run, typeof options.segments === 'function'
      ? { ...options, segments: options.segments() } : options));
    return bytes;
  }, storeOptions);
}

async function startService(t, store, options = {}) {
  const logs = [];
  const service = createPlaybackService({
    client: store, bucket: 'quillbox',
    signer: new UrlSigner({ bucket: 'quillbox', region: 'us-east-1', endpoint: 'http://store.example', forcePathStyle: true }),
    credentials: async () => credentials,
    operators: new TokenTable({ [TOKEN]: 'alice', [OTHER_TOKEN]: 'bob' }, { what: 'operator name' }),
    now: () => NOW, log: (line) => logs.push(line), ...options,
  });
  const port = await service.listen(0, '127.0.0.1');
  t.after(() => service.close());
  const get = async (path, token = TOKEN) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, token ? { headers: { Authorization: `Bearer ${token}` } } : {});
    const bytes = Buffer.from(await res.arrayBuffer());
    return { status: res.status, headers: res.headers, bytes, text: bytes.toString('utf8') };
  };
  return { get, logs };
}

const dayRuns = (device) => `/api/devices/${device}/runs?from=${DAY}&to=${DAY + DAY_MS}`;

describe('an ordinary camera', () => {
  test('its runs, a playlist and a clip, from the bucket', async (t) => {
    const store = new FakeS3Client();
    const ended = DAY + 3600_000;
    store.put(`cam-1/${ended}/init.mp4`, Buffer.from('INIT'));
    for (const ts of times(ended, 3)) store.put(`cam-1/${ended}/${ts}.m4s`, Buffer.from(`SEG${ts}`));
    putManifest(store, 'cam-1', ended, { segments: times(ended, 3), ended: ended + 6000, updated: ended + 6000 });
    const live = NOW.getTime() - 60_000;
    putManifest(store, 'cam-1', live, { segments: times(live, 20) }, { lastModified: NOW });
    const { get } = await startService(t, store);

    assert.deepEqual(JSON.parse((await get('/api/devices')).text), { devices: ['cam-1'] });
    const day = JSON.parse((await get(dayRuns('cam-1'))).text);
    assert.deepEqual(day.runs.map((r) => [r.run_start_ms, r.segment_count, r.in_progress, r.gap_count]),
      [[ended, 3, false, 0], [live, 20, true, 0]]);
    assert.equal(day.truncated, undefined);
    const newest = JSON.parse((await get('/api/devices/cam-1/runs?limit=1')).text);
    assert.deepEqual(newest.runs.map((r) => r.run_start_ms), [live]);

    const playlist = (await get(`/api/devices/cam-1/runs/${ended}/playlist.m3u8`)).text;
    assert.equal(playlist.match(/^#EXTINF/gm).length, 3);
    assert.match(playlist, /#EXT-X-ENDLIST/);
    assert.doesNotMatch((await get(`/api/devices/cam-1/runs/${live}/playlist.m3u8`)).text, /#EXT-X-ENDLIST/);

    const clip = await get(`/api/devices/cam-1/runs/${ended}/clip.mp4?from=${ended + 2500}&to=${ended + 3000}`);
    assert.equal(clip.status, 200);
    assert.equal(clip.text, `INITSEG${ended + 2000}`);
  });

  test('health needs no token; the API needs an operator\'s', async (t) => {
    const { get } = await startService(t, new FakeS3Client());
    assert.equal((await get('/healthz', null)).text, 'ok\n');
    assert.equal((await get('/api/devices', null)).status, 401);
    assert.equal((await get('/api/devices?limit=0', 'not-a-token-at-all-000')).status, 401);
  });
});

// Each hostile bucket is one device's folder; every request made of it must stay inside
// the bounds: the objects read, the bytes read, and the bytes answered.
describe('what a device stores does not decide what a request costs', () => {
  const LIST_BOUND = MAX_RUN_PAGES + 2;
  const cases = [
    {
      name: '400 runs of 20 000 segments, a gap every two',
      fill(store) {
        for (let i = 0; i < 400; i++) {
          const run = DAY + i * 60_000;
          putManifest(store, 'hostile', run, { segments: () => times(run, 20_000, 2000, true), ended: run + 1 });
        }
      },
      requests: [
        { path: dayRuns('hostile'), status: 200, truncated: true, gaps: MAX_GAPS_LISTED },
        { path: '/api/devices/hostile/runs', status: 200, truncated: true, gaps: MAX_GAPS_LISTED },
        { path: `/api/devices/hostile/runs/${DAY}/playlist.m3u8`, status: 200 },
      ],
    },
    {
      name: '5 000 runs in a day',
      fill(store) {
        for (let i = 0; i < 5000; i++) {
          const run = DAY + i * 17_000;
          putManifest(store, 'hostile', run, { segments: [run, run + 2000], ended: run + 4000 });
        }
      },
      requests: [
        { path: dayRuns('hostile'), status: 200, truncated: true, runs: MAX_RUNS_READ },
        { path: '/api/devices/hostile/runs?limit=5', status: 200, truncated: true, runs: 5 },
      ],
    },
    {
      name: '"updated_ms" in the year 9999, written an hour ago',
      fill(store) {
        putManifest(store, 'hostile', DAY, { segments: times(DAY, 10), updated: 253402300799999 },
          { lastModified: new Date(NOW.getTime() - 3600_000) });
      },
      requests: [
        { path: dayRuns('hostile'), status: 200, inProgress: false },
        { path: `/api/devices/hostile/runs/${DAY}/playlist.m3u8`, status: 200, ended: true },
      ],
    },
    {
      name: 'a 4 MiB manifest',
      fill(store) {
        const big = Buffer.alloc(4 * 1024 * 1024, 32);
        Buffer.from(manifestText('hostile', DAY, { segments: [DAY] })).copy(big);
        store.put(`hostile/${DAY}/manifest.json`, () => big);
      },
      requests: [
        { path: dayRuns('hostile'), status: 200, runs: 0 },
        { path: `/api/devices/hostile/runs/${DAY}/playlist.m3u8`, status: 502 },
      ],
    },
  ];
  for (const { name, fill, requests } of cases) {
    test(name, async (t) => {
      const store = new FakeS3Client();
      fill(store);
      const { get } = await startService(t, store);
      for (const want of requests) {
        store.resetCounts();
        const res = await get(want.path);
        const what = `${name}: ${want.path}`;
        assert.equal(res.status, want.status, `${what}: ${res.text.slice(0, 200)}`);
        const { lists, gets, bytes } = store.counts;
        assert.ok(lists <= LIST_BOUND, `${what}: ${lists} listings`);
        assert.ok(gets <= MAX_RUNS_READ + MEASURED_SEGMENTS + 2, `${what}: ${gets} objects read`);
        assert.ok(bytes <= MAX_LISTING_BYTES + 16 * (MAX_MANIFEST_BYTES + 1), `${what}: ${bytes} bytes read`);
        assert.ok(res.bytes.length <= 512 * 1024 || want.path.endsWith('.m3u8'), `${what}: answered ${res.bytes.length} bytes`);
        if (!want.path.includes('/runs') || want.path.endsWith('.m3u8')) {
          if (want.ended !== undefined) assert.equal(/#EXT-X-ENDLIST/.test(res.text), want.ended, what);
          continue;
        }
        const answer = JSON.parse(res.text);
        if (want.truncated !== undefined) assert.equal(answer.truncated ?? false, want.truncated, what);
        if (want.runs !== undefined) assert.equal(answer.runs.length, want.runs, what);
        if (want.gaps !== undefined) {
          assert.ok(answer.runs.length > 0, what);
          for (const run of answer.runs) {
            assert.equal(run.gaps.length, want.gaps, what);
            assert.equal(run.gap_count, 9_999, what);
          }
        }
        if (want.inProgress !== undefined) assert.equal(answer.runs[0].in_progress, want.inProgress, what);
      }
    });
  }
});

test('an unchanged manifest is neither read nor parsed again', async (t) => {
  const store = new FakeS3Client();
  for (let i = 0; i < 30; i++) {
    const run = DAY - 20 * DAY_MS + i * DAY_MS / 2;
    putManifest(store, 'cam-1', run, { segments: times(run, 1000), ended: run + 2_000_000 });
  }
  const { get } = await startService(t, store);
  const first = await get('/api/devices/cam-1/runs');
  const read = store.counts.bytes;
  store.resetCounts();
  const again = await get('/api/devices/cam-1/runs');
  assert.equal(again.text, first.text);
  assert.ok(read > 30 * 1000 * 14, `${read} bytes read the first time`);
  assert.equal(store.counts.bytes, 0);
  assert.equal(store.counts.notModified, 30);
});

test('an operator has a few requests in flight at a time; others are not held up', async (t) => {
  const store = new FakeS3Client();
  const { get } = await startService(t, store, { operatorConcurrency: 2 });
  const release = store.hold();
  const held = [get('/api/devices'), get('/api/devices')];
  await store.whenHeld(2);
  const refused = await get('/api/devices');
  assert.equal(refused.status, 429);
  assert.equal(refused.headers.get('retry-after'), '1');
  const other = get('/api/devices', OTHER_TOKEN);
  await store.whenHeld(3);
  release();
  assert.deepEqual((await Promise.all([...held, other])).map((r) => r.status), [200, 200, 200]);
  assert.equal((await get('/api/devices')).status, 200);
});
