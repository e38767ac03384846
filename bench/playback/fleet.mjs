// The playback service over a fleet's month: 10 000 devices × 30 days, one run of 24 h in
// 30 s segments a day (2 877 segments, three dropped), 300 000 manifests of 40 kB.
//
// The bucket is the in-memory fake of the service's tests (cloud/testing/fake_s3_client.js),
// not the RADOS Gateway: 12 GB of manifests would take the gateway on this machine hours
// to take in, and what is measured is the service's own work per request, which does not
// depend on how many objects the store holds, since every request reads from the range's
// start (bench/playback/scale.mjs has a month of one device on the real gateway). Each
// store answer can be held back (`--store-ms`, a store's round trip); manifests are made
// when read, alike for every device of a day.
//
// Measured one request at a time, each for another device (nothing cached), over the
// service's HTTP API: a device's day listing and that day's playlist; beside, in the same
// run, the bucket reads alone that each makes (the listing of the day's run folders and
// the manifest GETs, nothing parsed), and their ratio.
//
//   node bench/playback/fleet.mjs [--devices 10000] [--days 30] [--requests 500] [--store-ms 0,2]
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { dayRun, INIT, SEGMENT } from './fixtures.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const lib = (name) => import(path.join(root, 'cloud/lib', name));
const { FakeS3Client } = await import(path.join(root, 'cloud/testing/fake_s3_client.js'));
const { createPlaybackService } = await lib('playback_service.js');
const { TokenTable } = await lib('tokens.js');
const { UrlSigner } = await lib('url_signer.js');
const { GetObjectCommand, ListObjectsV2Command } = await import(path.join(root, 'cloud/node_modules/@aws-sdk/client-s3/dist-cjs/index.js'));

const { values: opt } = parseArgs({ options: {
  devices: { type: 'string', default: '10000' }, days: { type: 'string', default: '30' },
  requests: { type: 'string', default: '500' }, 'store-ms': { type: 'string', default: '0,2' },
} });
const DEVICES = Number(opt.devices);
const DAYS = Number(opt.days);
const REQUESTS = Number(opt.requests);
const TOKEN = 'bench-operator-token-0123456789';
const DAY_MS = 86_400_000;
const FIRST = Date.UTC(2026, 10, 1);
const NOW = new Date(FIRST + DAYS * DAY_MS + 3600_000);

const device = (i) => `cam-${String(i).padStart(5, '0')}`;
// The segment times of each day's run, alike for every device.
const days = Array.from({ length: DAYS }, (_, d) => {
  const start = FIRST + d * DAY_MS;
  const { segments } = dayRun(start);
  return { start, segments: segments.length, times: JSON.stringify(segments) };
});

// Every device's manifests, made (as the camera writes them) when read.
function fill(store) {
  for (let i = 0; i < DEVICES; i++) {
    const id = device(i);
    for (const d of days) {
      store.put(`${id}/${d.start}/manifest.json`, () => Buffer.from(
        `{"codec":"h264","ended_ms":${d.start + DAY_MS},"init":"${id}/${d.start}/init.mp4","mac":"${id}",` +
        `"run_start_ms":${d.start},"segment_seconds":30,"segments":${d.times},"updated_ms":${d.start + DAY_MS + 100},"v":1}`));
    }
  }
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
// Times `fn(i)` for every request; `check(i, its result)` (not timed) proves the work done.
async function timed(fn, check = () => {}) {
  const ms = [];
  for (let i = 0; i < REQUESTS; i++) {
    const t = process.hrtime.bigint();
    const result = await fn(i);
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
    check(i, result);
  }
  ms.sort((a, b) => a - b);
  return { p50: percentile(ms, 0.5), p99: percentile(ms, 0.99), max: ms[ms.length - 1] };
}

console.log(`playback fleet: ${DEVICES} devices x ${DAYS} days, one 24 h run of 30 s segments a day, ` +
  `${REQUESTS} requests of each kind, each for another device; ms`);
console.log('| store round trip | what | p50 | p99 | max | p50 x baseline |');
console.log('|---|---|---|---|---|---|');
const built = Date.now();
const store = new FakeS3Client({ fallback: (key) => (key.endsWith('.m4s') ? SEGMENT : key.endsWith('/init.mp4') ? INIT : null) });
fill(store);
store.keys();
const setupS = (Date.now() - built) / 1000;
for (const storeMs of opt['store-ms'].split(',').map(Number)) {
  store.delayMs = storeMs;
  const signer = new UrlSigner({ bucket: 'quillbox', region: 'us-east-1', endpoint: 'http://127.0.0.1:7480', forcePathStyle: true });
  const service = createPlaybackService({
    client: store, bucket: 'quillbox', signer, credentials: async () => ({ accessKeyId: 'AKID', secretAccessKey: 'secret' }),
    operators: new TokenTable({ [TOKEN]: 'bench' }, { what: 'operator name' }), now: () => NOW, log: () => {},
  });
  const base = `http://127.0.0.1:${await service.listen(0, '127.0.0.1')}/`;
  const get = async (route) => {
    const res = await fetch(`${base}${route}`, { headers: { Authorization: `Bearer ${TOKEN}` } });
    if (res.status !== 200) throw new Error(`${route}: ${res.status} ${await res.text()}`);
    return res.text();
  };
  // Request i: device i × 7919 (a prime: every request another device), day i mod DAYS;
  // each round of requests takes devices the other rounds did not.
  const pick = (i, round) => ({ id: device((i * 7919 + round * REQUESTS * 7919) % DEVICES), day: days[i % DAYS] });
  let round = 0;
  const listing = await timed((i) => {
    const { id, day } = pick(i, round);
    return get(`api/devices/${id}/runs?from=${day.start}&to=${day.start + DAY_MS}`);
  }, (i, text) => {
    const { id, day } = pick(i, round);
    const { runs } = JSON.parse(text);
    // The day's run, and the day before's, whose last segment reaches a few ms into it.
    const run = runs.find((r) => r.run_start_ms === day.start);
    if (runs.length > 2 || run?.segment_count !== day.segments || run.gap_count !== 3) throw new Error(`${id}: not the day's run`);
  });
  round++;
  const playlist = await timed((i) => {
    const { id, day } = pick(i, round);
    return get(`api/devices/${id}/runs/${day.start}/playlist.m3u8`);
  }, (i, text) => {
    const { id, day } = pick(i, round);
    const extinf = text.split('\n').filter((l) => l.startsWith('#EXTINF:')).length;
    if (extinf !== day.segments || !text.endsWith('#EXT-X-ENDLIST\n')) throw new Error(`${id}: the playlist does not hold the day`);
  });
  round++;
  // The bucket reads alone: the listing of the run folders from two days before the day
  // on, and the manifests of the runs in reach of the day; one manifest for the playlist.
  const listingReads = await timed(async (i) => {
    const { id, day } = pick(i, round);
    const res = await store.send(new ListObjectsV2Command({ Bucket: 'quillbox', Prefix: `${id}/`, Delimiter: '/', StartAfter: `${id}/${day.start - 2 * DAY_MS}` }));
    const starts = res.CommonPrefixes.map((p) => Number(p.Prefix.split('/')[1])).filter((s) => s < day.start + DAY_MS);
    await Promise.all(starts.map(async (s) => (await store.send(new GetObjectCommand({ Bucket: 'quillbox', Key: `${id}/${s}/manifest.json` }))).Body.transformToByteArray()));
  });
  round++;
  const manifestReads = await timed(async (i) => {
    const { id, day } = pick(i, round);
    await (await store.send(new GetObjectCommand({ Bucket: 'quillbox', Key: `${id}/${day.start}/manifest.json` }))).Body.transformToByteArray();
  });
  await service.close();
  const row = (what, r, b) => `| ${storeMs} ms | ${what} | ${r.p50.toFixed(1)} | ${r.p99.toFixed(1)} | ${r.max.toFixed(1)} | ${b ? (r.p50 / b.p50).toFixed(2) : ''} |`;
  console.log(row('a device\'s day listing (target p99 < 100 ms)', listing, listingReads));
  console.log(row('baseline: its run folders listed, its manifests read', listingReads));
  console.log(row(`a day's playlist, ${days[0].segments} segments (target p99 < 100 ms)`, playlist, manifestReads));
  console.log(row('baseline: that manifest read', manifestReads));
}
console.log(`(the bucket of ${store.objects.size} manifests made in ${setupS.toFixed(1)} s)`);
