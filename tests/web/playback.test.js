// Recordings played back as an operator watches them, on a real S3 server: Ceph's RADOS
// Gateway (dev/cloud/lib/rgw.js) with a private bucket, the presign service and the
// playback service beside it, and the real program on the simulated camera recording
// into it through the presign service, as two cameras:
//   cam-ended  2 s segments at four times real time, a store outage in the middle (the
//              gateway killed and started again: segments dropped, a gap), then switched
//              off: a run that has ended.
//   cam-live   2 s segments in real time, recording for the whole test: a run in progress.
// FFmpeg reads the ended run's playlist; Debian's Chromium (playwright-core) plays both
// in the viewer at desktop width and 360 px; the clip export is decoded.
//
//   QUILLBOX_BIN=build/quillbox QUILLBOX_WEB_OUT=build/web node --test tests/web/playback.test.js
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { freePort } from '../support/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const cloudLib = (name) => import(path.join(root, 'cloud/lib', name));
const { startRgw } = await import(path.join(root, 'dev/cloud/lib/rgw.js'));
const { makeS3Client } = await cloudLib('cloud_config.js');
const { UrlSigner } = await cloudLib('url_signer.js');
const { createPresignService } = await cloudLib('presign_service.js');
const { createPlaybackService } = await cloudLib('playback_service.js');
const { TokenTable } = await cloudLib('tokens.js');
const { GetObjectCommand, PutObjectCommand } = await import(path.join(root, 'cloud/node_modules/@aws-sdk/client-s3/dist-cjs/index.js'));

const quillboxBin = path.resolve(process.env.QUILLBOX_BIN ?? path.join(root, 'build/quillbox'));
const outDir = path.resolve(process.env.QUILLBOX_WEB_OUT ?? path.join(root, 'build/web'));
const chromiumBin = process.env.CHROMIUM ?? '/usr/bin/chromium';
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const WAIT_MS = 60000;

const OPERATOR = 'operator-token-0123456789-SECRET';
const DEVICE_TOKENS = { 'device-token-ended-0123456789': 'cam-ended', 'device-token-live-0123456789': 'cam-live' };

let tmp;
let rgw;
let s3;
let presign;
let playback;
let playbackUrl;
let browser;
const serviceLog = [];
const children = [];
let ended; // {run, manifest, playlist}

async function waitFor(check, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

const auth = (token = OPERATOR) => ({ Authorization: `Bearer ${token}` });
async function api(route, token) {
  const res = await fetch(`${playbackUrl}${route}`, { headers: auth(token) });
  return { status: res.status, text: await res.text(), headers: res.headers };
}
// A GET with the request target sent as given (fetch would resolve dot segments first).
function rawGet(target) {
  return new Promise((resolve, reject) => {
    const u = new URL(playbackUrl);
    http.get({ host: u.hostname, port: u.port, path: target, headers: auth() }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    }).on('error', reject);
  });
}
async function runsOf(device) {
  const res = await api(`api/devices/${device}/runs`);
  assert.equal(res.status, 200, res.text);
  return JSON.parse(res.text).runs;
}

async function readObject(key) {
  const res = await s3.send(new GetObjectCommand({ Bucket: 'quillbox', Key: key }));
  return Buffer.from(await res.Body.transformToByteArray());
}

// The samples (frames) a media segment holds: the sample counts of its moof's truns.
function sampleCount(seg) {
  let count = 0;
  const walk = (begin, end) => {
    for (let at = begin; at + 8 <= end;) {
      const size = seg.readUInt32BE(at);
      const type = seg.toString('latin1', at + 4, at + 8);
      if (size < 8) return;
      if (type === 'moof' || type === 'traf') walk(at + 8, at + size);
      if (type === 'trun') count += seg.readUInt32BE(at + 12);
      at += size;
    }
  };
  walk(0, seg.length);
  return count;
}

async function storedFrames(device, runStart, timestamps) {
  let frames = 0;
  for (const ts of timestamps) frames += sampleCount(await readObject(`${device}/${runStart}/${ts}.m4s`));
  return frames;
}

// Decodes `input` whole: {frames, errors}.
async function probeFrames(input) {
  try {
    const { stdout, stderr } = await run('ffprobe', ['-loglevel', 'level+warning', '-count_frames',
      '-select_streams', 'v:0', '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', input], { timeout: 120000 });
    // Errors fail a test; warnings (a segment that could not be read whole,
    // say) only explain a count that differs.
    const lines = stderr.split('\n').filter((l) => l !== '');
    const warning = (l) => /^(\[[^\]]+\] )?\[warning\] /.test(l);
    const errors = lines.filter((l) => !warning(l)).map((l) => `${l}\n`).join('');
    const warnings = lines.filter(warning).join('\n');
    // A playlist's stream is shown twice, under its program and on its own.
    return { frames: Number(stdout.trim().split('\n')[0]), errors, warnings };
  } catch (err) {
    return { frames: -1, errors: `${err.message}\n${err.stderr ?? ''}` };
  }
}

function startQuillbox(name, token, env) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(dir);
  const presignUrl = `http://127.0.0.1:${presign.server.address().port}/presign?token=${token}`;
  fs.writeFileSync(path.join(dir, 'config.json'),
    JSON.stringify({ enabled: true, segment_seconds: 2, presign_url: presignUrl }), { mode: 0o600 });
  const child = spawn(quillboxBin, [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, QUILLBOX_DATA_DIR: dir, QUILLBOX_SPOOL_DIR: path.join(dir, 'spool'),
      PRESIGN_URL: '', YOUTUBE_STREAM_KEY: '', DEVICE_MAC: name, VDO_SIM_REALTIME: '1', ...env },
  });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((r) => child.once('exit', r));
  children.push(child);
  return child;
}

before(async () => {
  assert.ok(fs.existsSync(quillboxBin), `no program at ${quillboxBin}`);
  tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'qb-play-'));
  await fsp.mkdir(outDir, { recursive: true });
  process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';
  rgw = await startRgw({ dir: path.join(tmp, 'rgw') });
  const store = { bucket: 'quillbox', region: rgw.region, endpoint: rgw.endpoint, forcePathStyle: true,
    credentials: rgw.credentials };
  s3 = makeS3Client(store);
  const log = (line) => serviceLog.push(line);
  presign = createPresignService({ ...store, tokens: new TokenTable(DEVICE_TOKENS), log });
  await presign.listen(0, '127.0.0.1');
  playback = createPlaybackService({
    client: s3, bucket: 'quillbox', signer: new UrlSigner(store), credentials: async () => rgw.credentials,
    operators: new TokenTable({ [OPERATOR]: 'op' }, { what: 'operator name' }), urlLifetimeS: 600, log,
  });
  playbackUrl = `http://127.0.0.1:${await playback.listen(0, '127.0.0.1')}/`;

  const [endedToken, liveToken] = Object.keys(DEVICE_TOKENS);
  const apiPort = await freePort();
  const camEnded = startQuillbox('cam-ended', endedToken, { VDO_SIM_SPEED: '4', API_PORT: String(apiPort) });
  startQuillbox('cam-live', liveToken, { API_PORT: String(await freePort()) });

  // Some segments stored, then the store goes away for long enough that the segment
  // being uploaded uses up its attempts and is dropped; then more segments.
  await waitFor(async () => (await runsOf('cam-ended'))[0]?.segment_count >= 5, 'the first segments');
  await rgw.stopGateway();
  await sleep(9000);
  await rgw.startGateway();
  const before = (await runsOf('cam-ended'))[0].segment_count;
  await waitFor(async () => (await runsOf('cam-ended'))[0]?.segment_count >= before + 8, 'segments after the outage');
  const off = await fetch(`http://127.0.0.1:${apiPort}/local/quillbox/api?action=config`, {
    method: 'POST', body: '{"enabled":false}', headers: { 'Content-Type': 'application/json' },
  });
  assert.equal(off.status, 200);
  const [endedRun] = await waitFor(async () => {
    const runs = await runsOf('cam-ended');
    return runs[0]?.ended_ms !== null && runs;
  }, 'the end of the run');
  camEnded.kill('SIGTERM');
  const manifest = JSON.parse(await readObject(`cam-ended/${endedRun.run_start_ms}/manifest.json`));
  const playlist = await api(`api/devices/cam-ended/runs/${endedRun.run_start_ms}/playlist.m3u8`);
  assert.equal(playlist.status, 200, playlist.text);
  ended = { run: endedRun, manifest, playlist: playlist.text };
  await waitFor(async () => (await runsOf('cam-live'))[0]?.segment_count >= 1, 'the live run');
  browser = await chromium.launch({ executablePath: chromiumBin, args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await child.exited;
    }
  }
  await playback?.close();
  await presign?.close();
  await rgw?.stop();
  if (tmp) await fsp.rm(tmp, { recursive: true, force: true });
  // Nothing secret in what the services logged.
  const all = serviceLog.join('\n');
  for (const secret of [OPERATOR, ...Object.keys(DEVICE_TOKENS), 'X-Amz-Signature', 'X-Amz-Credential']) {
    assert.ok(!all.includes(secret), `a log line holds ${secret}`);
  }
});

// The playlist's segments: [{ts, extinf, discontinuity, uri}], and its tags.
function parsePlaylist(text) {
  const segments = [];
  let pending = {};
  for (const line of text.trim().split('\n')) {
    if (line.startsWith('#EXT-X-PROGRAM-DATE-TIME:')) pending.ts = Date.parse(line.slice(25));
    else if (line.startsWith('#EXTINF:')) pending.extinf = parseFloat(line.slice(8));
    else if (line === '#EXT-X-DISCONTINUITY') pending.discontinuity = true;
    else if (!line.startsWith('#')) {
      segments.push({ discontinuity: false, ...pending, uri: line });
      pending = {};
    }
  }
  return { segments, map: /#EXT-X-MAP:URI="([^"]+)"/.exec(text)?.[1] };
}

test('the ended run: listed with its gap, an ended playlist that FFmpeg decodes to every stored frame', async () => {
  const { run: r, manifest, playlist } = ended;
  assert.equal(r.segment_count, manifest.segments.length);
  assert.ok(r.gaps.length >= 1, `the outage left no gap: ${JSON.stringify(r)}`);
  assert.match(playlist, /^#EXTM3U\n#EXT-X-VERSION:6\n/);
  assert.match(playlist, /#EXT-X-PLAYLIST-TYPE:VOD\n/);
  assert.match(playlist, /\n#EXT-X-ENDLIST\n$/);
  const p = parsePlaylist(playlist);
  assert.deepEqual(p.segments.map((s) => s.ts), manifest.segments);
  assert.deepEqual(p.segments.filter((s) => s.discontinuity).map((s) => s.ts), r.gaps.map((g) => g.to_ms));

  const frames = await storedFrames('cam-ended', r.run_start_ms, manifest.segments);
  assert.ok(frames >= 300, `${frames} frames stored`);
  const url = new URL(`api/devices/cam-ended/runs/${r.run_start_ms}/playlist.m3u8`, playbackUrl);
  url.username = 'operator';
  url.password = OPERATOR;
  const probe = await probeFrames(url.href);
  assert.equal(probe.errors, '');
  assert.equal(probe.frames, frames, probe.warnings);
});

test('the bucket is private: unsigned reads are refused, the playlist\'s signed ones work', async () => {
  const { run: r, manifest, playlist } = ended;
  const p = parsePlaylist(playlist);
  const prefix = `${rgw.endpoint}/quillbox/cam-ended/${r.run_start_ms}`;
  for (const object of ['init.mp4', `${manifest.segments[0]}.m4s`, 'manifest.json']) {
    assert.equal((await fetch(`${prefix}/${object}`)).status, 403, object);
  }
  assert.equal((await fetch(`${rgw.endpoint}/quillbox?list-type=2`)).status, 403);
  for (const uri of [p.map, p.segments[0].uri]) {
    assert.ok(uri.startsWith(`${prefix}/`) && uri.includes('X-Amz-Signature='));
    assert.equal((await fetch(uri)).status, 200);
    const tampered = uri.replace(/X-Amz-Signature=(.)/, (_m, c) => `X-Amz-Signature=${c === '0' ? '1' : '0'}`);
    assert.equal((await fetch(tampered)).status, 403);
  }
});

test('every route needs an operator token; device ids, runs and ranges are bounded', async () => {
  const runPath = `api/devices/cam-ended/runs/${ended.run.run_start_ms}`;
  for (const route of ['', 'api/devices', 'api/devices/cam-ended/runs', `${runPath}/playlist.m3u8`, 'hls.min.js']) {
    for (const token of [undefined, 'nobody-knows-this-token', Object.keys(DEVICE_TOKENS)[0]]) {
      const res = await fetch(`${playbackUrl}${route}`, { headers: token ? auth(token) : {} });
      assert.equal(res.status, 401, `${route} with ${token}`);
      assert.match(res.headers.get('www-authenticate'), /^Basic realm=/);
    }
  }
  const basic = `Basic ${Buffer.from(`anyone:${OPERATOR}`).toString('base64')}`;
  assert.equal((await fetch(`${playbackUrl}api/devices`, { headers: { Authorization: basic } })).status, 200);
  assert.deepEqual(JSON.parse((await api('api/devices')).text), { devices: ['cam-ended', 'cam-live'] });

  const refused = [
    ['api/devices/..%2Fcam-live/runs', 400], ['api/devices/%2e%2e/runs', 400], [`api/devices/${'a'.repeat(65)}/runs`, 400],
    ['api/devices/cam-live/../cam-ended/runs', 400], ['api/devices/cam-ended/runs/%2E%2E/playlist.m3u8', 400],
    ['api/devices/cam-ended/runs/abc/playlist.m3u8', 400], ['api/devices/cam-ended/runs/1/../../x/playlist.m3u8', 400],
    ['api/devices/cam-ended/runs/1/playlist.m3u8', 404], ['api/devices/nobody/runs/1/playlist.m3u8', 404],
    ['api/devices/cam-ended/runs?from=5', 400], ['api/devices/cam-ended/runs?from=9&to=5', 400],
    ['api/devices/cam-ended/runs?from=0&to=999999999999', 400], ['api/devices/cam-ended/runs?from=-1&to=5', 400],
    [`${runPath}/clip.mp4`, 400], [`${runPath}/clip.mp4?from=1&to=${6 * 3600000 + 2}`, 400],
    [`${runPath}/clip.mp4?from=1&to=1000`, 404], ['api/nothing', 404],
  ];
  for (const [route, status] of refused) {
    const res = await rawGet(`/${route}`);
    assert.equal(res.status, status, `${route}: ${res.text}`);
  }
  const put = await fetch(`${playbackUrl}api/devices`, { method: 'POST', headers: auth() });
  assert.equal(put.status, 405);

  // A manifest no camera wrote: its run is left out of the list and has no playlist.
  await s3.send(new PutObjectCommand({ Bucket: 'quillbox', Key: 'cam-ended/5/manifest.json', Body: '{"v":1,', ContentType: 'application/json' }));
  assert.equal((await api('api/devices/cam-ended/runs/5/playlist.m3u8')).status, 502);
  assert.deepEqual((await runsOf('cam-ended')).map((r) => r.run_start_ms), [ended.run.run_start_ms]);
});

test('a clip across the gap: init and the covering segments, decoded to their frames', async () => {
  const { run: r, manifest } = ended;
  const segs = manifest.segments;
  const after = segs.indexOf(r.gaps[0].to_ms);
  const [i, j] = [Math.max(0, after - 2), Math.min(segs.length - 1, after + 1)];
  const from = segs[i] + 100;
  const to = segs[j] + 100;
  const res = await fetch(`${playbackUrl}api/devices/cam-ended/runs/${r.run_start_ms}/clip.mp4?from=${from}&to=${to}`,
    { headers: auth() });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-disposition'), /^attachment; filename="cam-ended_[0-9T-]+Z\.mp4"$/);
  assert.equal(Number(res.headers.get('x-clip-start-ms')), segs[i]);
  const file = path.join(tmp, 'clip.mp4');
  await fsp.writeFile(file, Buffer.from(await res.arrayBuffer()));
  const probe = await probeFrames(file);
  assert.equal(probe.errors, '');
  assert.equal(probe.frames, await storedFrames('cam-ended', r.run_start_ms, segs.slice(i, j + 1)), probe.warnings);
});

// Runs `node cloud/<script>` with `env`; resolves with {child, line} once it printed
// its first line, or with {code, output} once it ended.
function startScript(script, env) {
  const child = spawn(process.execPath, [path.join(root, 'cloud', script)], {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
  children.push(child);
  child.exited = new Promise((r) => child.once('exit', r));
  let output = '';
  return new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      output += d;
      if (output.includes('\n')) resolve({ child, line: output.split('\n')[0] });
    });
    child.stderr.on('data', (d) => { output += d; });
    child.on('exit', (code) => resolve({ code, output }));
  });
}

test('presign.js and playback.js, as deployed, from the same bucket settings', async () => {
  const devices = path.join(tmp, 'devices.json');
  const operators = path.join(tmp, 'operators.json');
  fs.writeFileSync(devices, JSON.stringify(DEVICE_TOKENS));
  fs.writeFileSync(operators, JSON.stringify({ [OPERATOR]: 'op' }));
  const env = {
    S3_BUCKET: 'quillbox', S3_ENDPOINT: rgw.endpoint, S3_REGION: rgw.region,
    AWS_ACCESS_KEY_ID: rgw.credentials.accessKeyId, AWS_SECRET_ACCESS_KEY: rgw.credentials.secretAccessKey,
    PRESIGN_TOKENS_FILE: devices, PRESIGN_PORT: '0', PLAYBACK_TOKENS_FILE: operators, PLAYBACK_PORT: '0',
  };
  const presignRun = await startScript('presign.js', env);
  const playbackRun = await startScript('playback.js', env);
  const origin = (line) => /listening on (http:\/\/\S+\/) bucket=quillbox/.exec(line)?.[1];
  assert.ok(origin(presignRun.line), presignRun.line ?? presignRun.output);
  assert.ok(origin(playbackRun.line), playbackRun.line ?? playbackRun.output);
  const answer = await fetch(`${origin(presignRun.line)}presign?token=${Object.keys(DEVICE_TOKENS)[1]}`, {
    method: 'POST', body: '{"init_ts":7,"run_start_ms":7,"segment_ts":null}',
  });
  const { init } = await answer.json();
  assert.equal((await fetch(init.url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: 'x' })).status, 200);
  const runs = await fetch(`${origin(playbackRun.line)}api/devices`, { headers: auth() });
  assert.deepEqual(await runs.json(), { devices: ['cam-ended', 'cam-live'] });
  for (const { child } of [presignRun, playbackRun]) {
    child.kill('SIGTERM');
    assert.equal(await child.exited, 0);
  }

  // A token that opens one device's folder must not open them all.
  fs.writeFileSync(operators, JSON.stringify({ [Object.keys(DEVICE_TOKENS)[0]]: 'op' }));
  const refused = await startScript('playback.js', env);
  assert.equal(refused.code, 2);
  assert.match(refused.output, /a token is both a device token and an operator token/);
  assert.ok(!refused.output.includes(Object.keys(DEVICE_TOKENS)[0]));
  const unset = await startScript('playback.js', { ...env, PLAYBACK_TOKENS_FILE: '' });
  assert.equal(unset.code, 2);
  assert.match(unset.output, /PLAYBACK_TOKENS_FILE is required/);
});

// HH:MM:SS of `ms` in UTC, the browser's time zone here.
const clock = (ms) => new Date(ms).toISOString().slice(11, 19);

for (const { name, viewport } of [
  { name: 'desktop', viewport: { width: 1280, height: 900 } },
  { name: '360px', viewport: { width: 360, height: 780 } },
]) {
  test(`the viewer at ${name}: plays the ended run to its end across the gap, seeks by the clock, plays the run in progress`, async () => {
    const context = await browser.newContext({
      viewport, timezoneId: 'UTC', httpCredentials: { username: 'operator', password: OPERATOR },
    });
    try {
      const page = await context.newPage();
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(e.message));
      page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
      await page.goto(playbackUrl);
      const device = page.getByLabel('Camera');
      await page.waitForFunction(() => document.querySelectorAll('#device option').length === 2);
      await device.selectOption('cam-ended');
      const runButton = page.locator('#runs button', { hasText: /gap/ });
      await runButton.waitFor({ timeout: WAIT_MS });
      assert.ok(await page.locator('#timeline .gap').count() >= 1, 'the gap shows on the timeline');

      // From start to end, fast, noting the wall clock the player reports on the way.
      await runButton.click();
      const video = page.locator('#video');
      await page.waitForFunction(() => document.getElementById('video').currentTime > 0.2, null, { timeout: WAIT_MS });
      await video.evaluate((v) => { v.playbackRate = 8; });
      const seen = await page.evaluate(() => new Promise((resolve) => {
        const v = document.getElementById('video');
        const clocks = [];
        const note = () => clocks.push(Number(document.getElementById('clock').dataset.ms));
        v.addEventListener('timeupdate', note);
        v.addEventListener('ended', () => resolve({ clocks, currentTime: v.currentTime, duration: v.duration }), { once: true });
        setTimeout(() => resolve({ clocks, timedOut: true, currentTime: v.currentTime }), 60000);
      }));
      assert.ok(!seen.timedOut, `did not play to the end: ${JSON.stringify({ ...seen, clocks: seen.clocks.length })}`);
      const gap = ended.run.gaps[0];
      assert.ok(seen.clocks.some((c) => c < gap.from_ms) && seen.clocks.some((c) => c >= gap.to_ms),
        'played on both sides of the gap');
      assert.ok(!seen.clocks.some((c) => c > gap.from_ms + 500 && c < gap.to_ms - 500), 'a clock inside the gap');
      assert.ok(Math.max(...seen.clocks) >= ended.run.end_ms - 3000, 'played to the end');

      // Seek to a whole second after the gap, by the time field, at the normal
      // rate: at 8 times, the moments between two reads of the page are
      // seconds of video on a busy machine.
      await video.evaluate((v) => { v.playbackRate = 1; });
      const target = Math.ceil((gap.to_ms + 1200) / 1000) * 1000;
      await page.getByLabel('Time', { exact: true }).fill(clock(target));
      await page.getByRole('button', { name: 'Play from this time' }).click();
      // The clock and the media time of one moment.
      const landed = await (await page.waitForFunction((t) => {
        const ms = Number(document.getElementById('clock').dataset.ms);
        const v = document.getElementById('video');
        return !v.seeking && Math.abs(ms - t) < 5000 && v.readyState >= 2 && { clock: ms, time: v.currentTime };
      }, target, { timeout: WAIT_MS })).jsonValue();
      assert.ok(Math.abs(landed.clock - target) < 1000, `landed at ${landed.clock - target} ms from the time asked`);
      // In media time too: the segments before it and the offset into it, as the playlist has them.
      const segs = parsePlaylist(ended.playlist).segments;
      let position = 0;
      for (const s of segs) {
        if (target < s.ts + s.extinf * 1000) { position += (target - s.ts) / 1000; break; }
        position += s.extinf;
      }
      assert.ok(Math.abs(landed.time - position) < 1, `media time ${landed.time}, expected ${position}`);

      // The clip link is for the run being played.
      const href = await page.locator('#clip-link').getAttribute('href');
      assert.match(href, new RegExp(`^api/devices/cam-ended/runs/${ended.run.run_start_ms}/clip\\.mp4\\?from=\\d+&to=\\d+$`));

      // The run in progress: from near its live end, and it goes on.
      await device.selectOption('cam-live');
      const liveButton = page.locator('#runs button', { hasText: 'recording now' });
      await liveButton.waitFor({ timeout: WAIT_MS });
      await liveButton.click();
      await page.locator('#live').waitFor({ state: 'visible', timeout: WAIT_MS });
      await page.waitForFunction(() => document.getElementById('video').currentTime > 0, null, { timeout: WAIT_MS });
      const t0 = await video.evaluate((v) => v.currentTime);
      await page.waitForFunction((t) => document.getElementById('video').currentTime > t + 2, t0, { timeout: WAIT_MS });

      if (viewport.width === 360) {
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 360, `the page is ${width} px wide at 360 px`);
      }
      await page.screenshot({ path: path.join(outDir, `viewer-${name}.png`), fullPage: true });
      assert.equal(await page.locator('#status.error').count(), 0, await page.locator('#status').innerText());
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
}
