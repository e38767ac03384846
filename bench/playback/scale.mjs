// The playback service at the scale of a month of recording, on the RADOS Gateway:
// one device with 30 runs of 24 h in 30 s segments (2880 a day, three of them dropped
// per day), as synthetic manifests with the init segments and the media segments the
// playlist measures (the last one and those before gaps, each a moof of 900 samples).
//
// Measured over the playback service's HTTP API on loopback, each ROUNDS times after one
// warm-up: listing the device's runs (all 30 manifests read and summed up) and building
// one day's playlist (one manifest, four segments measured, 2878 URIs signed). The
// baseline, in the same run: the bucket reads alone that the listing makes (one
// ListObjectsV2 and 30 manifest GETs through the SDK, nothing parsed), and a HEAD-sized
// read of one manifest for the playlist.
//
//   node bench/playback/scale.mjs [--rounds N] [--days N]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { dayRun, INIT, manifestOf, PER_DAY, SEGMENT } from './fixtures.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const lib = (name) => import(path.join(root, 'cloud/lib', name));
const { startRgw } = await import(path.join(root, 'dev/cloud/lib/rgw.js'));
const { makeS3Client } = await lib('cloud_config.js');
const { UrlSigner } = await lib('url_signer.js');
const { createPlaybackService } = await lib('playback_service.js');
const { TokenTable } = await lib('tokens.js');
const { GetObjectCommand, ListObjectsV2Command, PutObjectCommand } =
  await import(path.join(root, 'cloud/node_modules/@aws-sdk/client-s3/dist-cjs/index.js'));
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const { values: opt } = parseArgs({ options: { rounds: { type: 'string', default: '20' }, days: { type: 'string', default: '30' } } });
const ROUNDS = Number(opt.rounds);
const DAYS = Number(opt.days);
const DEVICE = 'bench-cam';
const TOKEN = 'bench-operator-token-0123456789';

const stats = (ms) => {
  const s = [...ms].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
async function timed(fn) {
  await fn(); // warm-up
  const ms = [];
  let result;
  for (let i = 0; i < ROUNDS; i++) {
    const t = process.hrtime.bigint();
    result = await fn();
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return { ...stats(ms), result };
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-pbscale-'));
const rgw = await startRgw({ dir: path.join(tmp, 'rgw') });
let service;
try {
  const store = { bucket: 'quillbox', region: rgw.region, endpoint: rgw.endpoint, forcePathStyle: true, credentials: rgw.credentials };
  const s3 = makeS3Client(store);
  const put = (Key, Body, ContentType) => s3.send(new PutObjectCommand({ Bucket: 'quillbox', Key, Body, ContentType }));
  const first = Date.UTC(2026, 10, 1);
  const runs = [];
  for (let d = 0; d < DAYS; d++) {
    const start = first + d * 86_400_000;
    const { segments, measured } = dayRun(start);
    const prefix = `${DEVICE}/${start}/`;
    const manifest = manifestOf(DEVICE, start, segments);
    await Promise.all([put(`${prefix}init.mp4`, INIT, 'video/mp4'),
      put(`${prefix}manifest.json`, JSON.stringify(manifest), 'application/json'),
      ...measured.map((ts) => put(`${prefix}${ts}.m4s`, SEGMENT, 'video/mp4'))]);
    runs.push({ start, segments: segments.length, bytes: JSON.stringify(manifest).length });
  }
  service = createPlaybackService({ client: s3, bucket: 'quillbox', signer: new UrlSigner(store),
    credentials: async () => rgw.credentials, operators: new TokenTable({ [TOKEN]: 'bench' }), log: () => {} });
  const base = `http://127.0.0.1:${await service.listen(0, '127.0.0.1')}/`;
  const get = async (route) => {
    const res = await fetch(`${base}${route}`, { headers: { Authorization: `Bearer ${TOKEN}` } });
    if (res.status !== 200) throw new Error(`${route}: ${res.status} ${await res.text()}`);
    return res.text();
  };
  const day = runs[Math.floor(DAYS / 2)];

  const list = await timed(async () => JSON.parse(await get(`api/devices/${DEVICE}/runs`)).runs);
  const playlist = await timed(() => get(`api/devices/${DEVICE}/runs/${day.start}/playlist.m3u8`));
  const listReads = await timed(async () => {
    const res = await s3.send(new ListObjectsV2Command({ Bucket: 'quillbox', Prefix: `${DEVICE}/`, Delimiter: '/' }));
    return Promise.all(res.CommonPrefixes.map(async (p) => (await (await s3.send(new GetObjectCommand({
      Bucket: 'quillbox', Key: `${p.Prefix}manifest.json` }))).Body.transformToByteArray()).length));
  });
  const manifestRead = await timed(async () => (await (await s3.send(new GetObjectCommand({
    Bucket: 'quillbox', Key: `${DEVICE}/${day.start}/manifest.json` }))).Body.transformToByteArray()).length);

  // Both sides did the whole work.
  const listed = list.result;
  if (listed.length !== DAYS || listed.some((r, i) => r.segment_count !== runs[i].segments || r.gaps.length !== 3)) {
    throw new Error('the listing did not give every run with its segments and gaps');
  }
  if (listReads.result.length !== DAYS || listReads.result.some((n, i) => n !== runs[i].bytes)) throw new Error('baseline read less');
  const extinf = playlist.result.split('\n').filter((l) => l.startsWith('#EXTINF:'));
  const discontinuities = playlist.result.split('\n').filter((l) => l === '#EXT-X-DISCONTINUITY').length;
  if (extinf.length !== day.segments || discontinuities !== 3 || !playlist.result.endsWith('#EXT-X-ENDLIST\n')) {
    throw new Error('the playlist does not hold the day');
  }
  const row = (what, r, base_) => `| ${what} | ${r.median.toFixed(1)} | ${r.max.toFixed(1)} | ${base_ ? (r.median / base_.median).toFixed(2) : ''} |`;
  console.log(`playback scale: ${DAYS} runs of ${PER_DAY} segments of 30 s (3 dropped a day), ${ROUNDS} rounds, ms`);
  console.log('| what | median | max | x baseline |');
  console.log('|---|---|---|---|');
  console.log(row(`list the device's ${DAYS} runs (target < 500 ms)`, list, listReads));
  console.log(row('baseline: ListObjectsV2 + the manifest GETs', listReads));
  console.log(row(`a day's playlist, ${extinf.length} segments (target < 200 ms)`, playlist, manifestRead));
  console.log(row('baseline: GET of that manifest', manifestRead));
} finally {
  await service?.close();
  await rgw.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
