#!/usr/bin/env node
// The fault matrix: the real quillbox on loopback, driven through one fault per row,
// each in a fresh process with fresh peers. Prints one table row per fault: what the
// log said, whether the process kept working, what was lost, and whether that matches
// the rule for the fault. Exit status 1 when a row does not match its rule.
//
//   node tests/faults/faults.mjs --binary build/quillbox [--quick] [--only REGEX]
//        [--markdown docs/reliability.md] [--work DIR]
//
// --quick runs the short subset that `make test` runs (rows marked quick). The camera is
// the simulated one in real time (the build's sample clip unless --clip), recording in
// 2 s segments; rows that need it also push live to a local nginx-rtmp.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  freePort, isRunning, repoRoot, sampleProcess, sleep, startIngest, startQuillbox, stopAll,
  stopChild, waitUntil,
} from '../support/harness.mjs';
import {
  amf, FaultyCloud, garbageHandshake, scriptedIngest, tcpPeer, windowAckStorm,
} from './peers.mjs';

const { values: opt } = parseArgs({
  options: {
    binary: { type: 'string', default: path.join(repoRoot, 'build/quillbox') },
    clip: { type: 'string' },
    quick: { type: 'boolean', default: false },
    only: { type: 'string' },
    markdown: { type: 'string' },
    work: { type: 'string' },
  },
});
const binary = path.resolve(opt.binary);
const clip = path.resolve(opt.clip ?? path.join(path.dirname(binary), 'sample-clip.h264'));
const work = opt.work ? path.resolve(opt.work) : fs.mkdtempSync(path.join(os.tmpdir(), 'qb-faults-'));
const SEGMENT_S = 2;
const KEY = 'fault-stream-key-SECRET';

// ---------------------------------------------------------------------------------
// What a row sees of the process.

const stamp = /^(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) /;
function lineMs(line) {
  const m = stamp.exec(line);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]).getTime();
}

// Lines that every healthy run logs; what is left tells what the fault made it say.
const routine = /quillbox-acap starting|^config: |^API config: |API listening|stream started|connected to|fresh URLs|recording: signed url|enabled \(|enabled — starting|Changing chunkSize|run stopped|stopping H\.264|stopped RTMP push|^INFO /;

function logSaid(lines) {
  const seen = new Map();
  for (const l of lines) {
    const text = l.replace(stamp, '');
    if (routine.test(text)) continue;
    const kind = text.replace(/\d+/g, 'N');
    if (!seen.has(kind)) seen.set(kind, { text, n: 0 });
    seen.get(kind).n++;
  }
  const said = [...seen.values()].slice(0, 2).map(({ text, n }) =>
    `${text.length > 90 ? `${text.slice(0, 87)}…` : text}${n > 1 ? ` (×${n})` : ''}`);
  return said.length ? said.join('; ') : '(nothing)';
}

async function health(qb, timeoutMs = 5000) {
  try {
    const res = await fetch(`${qb.api}?action=health`, { signal: AbortSignal.timeout(timeoutMs) });
    return res.status === 200 ? res.json() : null;
  } catch {
    return null;
  }
}

async function postConfig(qb, body, headers = {}) {
  try {
    const res = await fetch(`${qb.api}?action=config`, {
      method: 'POST', body, headers, signal: AbortSignal.timeout(30000),
    });
    return { status: res.status, text: await res.text() };
  } catch (err) {
    return { status: 0, text: err.message };
  }
}

// Live stream gaps: from each "push error"/"connect failed" line to the next
// "connected to" line (seconds), or to the end when it never came back.
function liveGapS(lines, endMs) {
  let gap = 0;
  let down = null;
  for (const l of lines) {
    const t = lineMs(l);
    if (/youtube: (push error|connect failed|dial|rtmp connect|publish|createStream)/.test(l) && down === null) down = t;
    if (/youtube: connected to/.test(l) && down !== null) {
      gap += t - down;
      down = null;
    }
  }
  if (down !== null) gap += endMs - down;
  return gap / 1000;
}

// Stops the jobs through the API so that each camera stream is released and the
// simulated camera reports the frames it dropped ("vdo-sim: <n> frames dropped").
async function cameraDrops(qb) {
  await postConfig(qb, '{"enabled":false,"youtube_enabled":false}');
  const released = /^vdo-sim: \d+ frames dropped/;
  const streams = qb.log().filter((l) => /stream started/.test(l)).length;
  await waitUntil(() => qb.log().filter((l) => released.test(l)).length >= streams, 15000, 250);
  return qb.log().filter((l) => released.test(l)).reduce((n, l) => n + Number(/(\d+)/.exec(l)[1]), 0);
}

// ---------------------------------------------------------------------------------
// A recording or live scenario: peers, the process, the fault, the observation.

// `settings` (an object, or a function of { cloud, ingest } giving one) is laid over the
// scenario's settings; `stdout` goes to startQuillbox.
async function scenario(name, { recording = true, live = false, env = {}, settings = {}, ingestUrl, cloud: wantCloud = recording, stdout, uplinkKbit }) {
  const dir = path.join(work, name.replace(/[^a-z0-9]+/gi, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const cloud = wantCloud ? await FaultyCloud.start(path.join(dir, 'cloud')) : null;
  const ingest = live && !ingestUrl ? await startIngest(path.join(dir, 'ingest')) : null;
  // The camera's uplink as a real link (dev/uplink/uplink.sh): quillbox in its own
  // network namespace, sending through a token bucket at `uplinkKbit`.
  const uplink = uplinkKbit === undefined ? null : await startUplink(name, dir, uplinkKbit, [
    cloud?.presignFront.port, cloud?.storeFront.port, ingest?.port].filter(Boolean));
  const qb = await startQuillbox({
    prefix: uplink ? [uplinkScript, 'run', uplink.name] : [],
    apiPort: uplink?.apiPort,
    binary, dir: path.join(dir, 'quillbox'),
    settings: {
      enabled: recording, segment_seconds: SEGMENT_S, presign_url: cloud?.presignUrl ?? '',
      youtube_enabled: live, youtube_stream_key: KEY,
      // Behind the uplink the push dials the host's side of the link itself, so that
      // nothing buffers between quillbox and the token bucket (the store is reached
      // through the camera side's relay: its URLs name the host's loopback).
      youtube_ingest_url: ingestUrl ?? (uplink ? ingest?.url.replace('127.0.0.1', uplink.host) : ingest?.url) ?? '',
      ...(typeof settings === 'function' ? settings({ cloud, ingest }) : settings),
    },
    env: { VDO_SIM_H264: clip, VDO_SIM_REALTIME: '1', VDO_SIM_FPS: '30', ...env },
    stdout,
  });
  const s = { dir, cloud, ingest, qb, uplink, t0: Date.now() };
  s.close = async () => {
    await stopChild(qb.proc);
    if (uplink) uplink.down();
    if (ingest) await stopChild(ingest.proc);
    if (cloud) await cloud.close();
  };
  return s;
}

const segmentsAfter = (s, t) => s.cloud.storedSegments().filter((r) => r.t_ms > t).length;
const dropLines = (s) => s.qb.log().filter((l) => /dropping|\(dropped\)/.test(l)).length;

// Runs a recording row: waits for the first stored segment, applies the fault for
// `seconds`, heals, then watches for `after` seconds.
async function recordingRow(name, { inject, heal, seconds, after = 6, drops = false, ...options }) {
  const s = await scenario(name, options);
  try {
    const first = await waitUntil(() => s.cloud.storedSegments().length > 0, 20000);
    const rssBefore = sampleProcess(s.qb.proc.pid)?.rss_kib ?? 0;
    const from = s.qb.log().length;
    const t1 = Date.now();
    await inject(s);
    await sleep(seconds * 1000);
    const rssPeak = sampleProcess(s.qb.proc.pid)?.rss_kib ?? 0;
    if (heal) await heal(s);
    const t2 = Date.now();
    await sleep(after * 1000);
    const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
    const resumed = segmentsAfter(s, t2 + 500) > 0;
    const dropped = dropLines(s);
    const expected = Math.round((Date.now() - t1) / 1000 / SEGMENT_S);
    const storedDuring = s.cloud.storedSegments().filter((r) => r.t_ms > t1).length;
    const said = logSaid(s.qb.log().slice(from));
    const frames = drops ? await cameraDrops(s.qb) : null;
    return {
      said, alive, resumed, dropped, frames,
      firstOk: Boolean(first), missing: Math.max(0, expected - storedDuring), seconds,
      rssGrowthKib: rssPeak - rssBefore,
    };
  } finally {
    await s.close();
  }
}

function recordingLost(o) {
  return `${o.dropped} segment(s) dropped, ~${o.missing} segment(s) of ${SEGMENT_S} s missing` +
    (o.frames !== null ? `, ${o.frames} camera frame(s) dropped` : '');
}

// Segments the rule lets a fault of <seconds> cost: those it overlaps, plus one.
const segmentAllowance = (seconds) => Math.ceil(seconds / SEGMENT_S) + 1;

function recordingVerdict(o, { frames = true } = {}) {
  const kept = o.alive && o.resumed;
  const ok = o.firstOk && kept && o.dropped <= segmentAllowance(o.seconds) &&
    (!frames || o.frames === null || o.frames === 0);
  return { kept: kept ? 'yes' : o.alive ? 'alive, recording did not resume' : 'no', lost: recordingLost(o), ok };
}

// Runs a live row: waits for the first publish, applies the fault, heals, watches.
async function liveRow(name, { inject, heal, seconds, after = 8, ...options }) {
  const s = await scenario(name, { recording: false, live: true, ...options });
  try {
    const up = await waitUntil(() => s.qb.log().some((l) => /youtube: connected to/.test(l)), 20000);
    const from = s.qb.log().length;
    const t1 = Date.now();
    await inject(s);
    await sleep(seconds * 1000);
    if (heal) await heal(s);
    const t2 = Date.now();
    const back = await waitUntil(() => s.qb.log().slice(from).some((l) =>
      /youtube: connected to/.test(l) && lineMs(l) >= t2 - 1000), after * 1000, 200);
    const lines = s.qb.log().slice(from);
    const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
    return {
      said: logSaid(lines), alive, back: Boolean(back), up: Boolean(up), lines,
      gapS: liveGapS(lines, Date.now()), outageS: (t2 - t1) / 1000,
      keyLeaked: s.qb.log().some((l) => l.includes(KEY)),
    };
  } finally {
    await s.close();
  }
}

// ---------------------------------------------------------------------------------
// The rows.

const rows = [];
const row = (area, fault, rule, run, { quick = false } = {}) => rows.push({ area, fault, rule, run, quick });

const presignFault = (mode) => ({
  inject: async (s) => { if (mode === 'down') await s.cloud.presignDown(); else s.cloud.presignMode = mode; },
  heal: async (s) => { if (mode === 'down') await s.cloud.presignUp(); else s.cloud.presignMode = 'pass'; },
});

row('none', 'no fault (the baseline of the recording rows)', 'nothing dropped, no camera frame lost', async () =>
  recordingVerdictRow(await recordingRow('baseline', { inject: async () => {}, seconds: 6, drops: true })));

const presignRule = 'the segments it overlaps are dropped and logged, recording resumes once it answers, no camera frame lost';
row('presign', 'not listening', presignRule, async () =>
  recordingVerdictRow(await recordingRow('presign-down', { ...presignFault('down'), seconds: 6, drops: true })));
row('presign', '500', presignRule, async () =>
  recordingVerdictRow(await recordingRow('presign-500', { ...presignFault('500'), seconds: 6, drops: true })));
row('presign', 'answering after 20 s', presignRule, async () =>
  recordingVerdictRow(await recordingRow('presign-slow', { ...presignFault('slow'), seconds: 21, after: 25, drops: true })));
row('presign', 'a body that is not JSON', presignRule, async () =>
  recordingVerdictRow(await recordingRow('presign-text', { ...presignFault('text'), seconds: 6, drops: true })));
row('presign', '10 MB of JSON', `${presignRule}; memory stays bounded (< 4 MiB growth)`, async () => {
  const o = await recordingRow('presign-huge', { ...presignFault('huge'), seconds: 6, drops: true });
  const v = recordingVerdictRow(o);
  return { ...v, lost: `${v.lost}; RSS +${o.rssGrowthKib} KiB`, ok: v.ok && o.rssGrowthKib < 4096 };
});
row('presign', 'URLs for the wrong timestamps', `${presignRule}; nothing stored under a wrong name`, async () =>
  recordingVerdictRow(await recordingRow('presign-wrong-ts', { ...presignFault('wrong-ts'), seconds: 6, drops: true })));

function recordingVerdictRow(o) {
  const v = recordingVerdict(o);
  return { said: o.said, ...v };
}

const storeRule = 'segments of the outage are dropped or spooled, recording resumes afterwards, the camera keeps being read (no frame lost)';
row('store', '500 for every PUT for 60 s', storeRule, async () => recordingVerdictRow(await recordingRow('store-500', {
  inject: (s) => s.cloud.store.setFailPut({ pattern: '\\.m4s$', status: 500 }),
  heal: (s) => s.cloud.store.setFailPut(null), seconds: 60, after: 12, drops: true,
})));
row('store', 'closing the connection mid-upload', storeRule, async () => recordingVerdictRow(await recordingRow('store-cut', {
  inject: (s) => { s.cloud.storeMode = 'cut'; }, heal: (s) => { s.cloud.storeMode = 'pass'; },
  seconds: 6, after: 12, drops: true,
})));
row('store', 'restarting mid-upload', storeRule, async () => recordingVerdictRow(await recordingRow('store-restart', {
  inject: (s) => { s.cloud.storeMode = 'restart'; }, heal: async () => {}, seconds: 5, after: 12, drops: true,
})));
row('store', 'answering 1 byte per second', `${storeRule}; an upload that stops progressing is given up`, async () =>
  recordingVerdictRow(await recordingRow('store-slow', {
    inject: (s) => s.cloud.store.setRate(1), heal: (s) => s.cloud.store.setRate(0), seconds: 20, after: 40, drops: true,
  })));

// What the bucket holds of one run: its stored media segments (by timestamp) and its manifest.
function bucketRuns(cloud) {
  const runs = [];
  if (!fs.existsSync(cloud.objects)) return runs;
  for (const device of fs.readdirSync(cloud.objects)) {
    for (const start of fs.readdirSync(path.join(cloud.objects, device))) {
      const dir = path.join(cloud.objects, device, start);
      const stored = fs.readdirSync(dir).filter((f) => f.endsWith('.m4s'))
        .map((f) => Number(f.slice(0, -4))).sort((a, b) => a - b);
      let manifest = null;
      try { manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8')); } catch { /* none */ }
      runs.push({ start: Number(start), stored, manifest });
    }
  }
  return runs;
}
// Whether every run's manifest lists exactly its stored segments, in order, and has ended.
function bucketTruthful(runs) {
  return runs.length > 0 && runs.every((r) => r.manifest && r.manifest.ended_ms !== null &&
    JSON.stringify(r.manifest.segments) === JSON.stringify(r.stored));
}
// Spool files still waiting: segments and the runs' journals.
function spoolLeft(dir) {
  if (!fs.existsSync(dir)) return 0;
  return fs.readdirSync(dir).filter((f) => f.endsWith('.seg') || f.endsWith('.journal')).length;
}
async function recordingStatus(qb) {
  try {
    const res = await fetch(`${qb.api}?action=status`, { signal: AbortSignal.timeout(5000) });
    return (await res.json()).recording;
  } catch {
    return null;
  }
}

row('store', 'manifest PUT failing during a drain (spool on)',
  'the segments of an outage are spooled and drained; the manifest is written again until the newest list is stored: at the end it lists exactly the stored segments, in order, with its end', async () => {
    const name = 'manifest-drain';
    const spool = path.join(work, name, 'spool');
    const s = await scenario(name, { settings: { spool_enabled: true }, env: { QUILLBOX_SPOOL_DIR: spool } });
    try {
      await waitUntil(() => s.cloud.storedSegments().length > 0, 20000);
      const from = s.qb.log().length;
      s.cloud.store.setFailPut({ pattern: '\\.m4s$', status: 503 });
      await waitUntil(() => s.qb.log().slice(from).filter((l) => /spooled/.test(l)).length >= 3, 30000, 250);
      // Media PUTs heal; the next six manifest PUTs (two whole writes) fail, live and drained.
      s.cloud.store.setFailPut({ pattern: 'manifest\\.json$', status: 500, count: 6 });
      await postConfig(s.qb, '{"enabled":false}');
      await waitUntil(() => spoolLeft(spool) === 0, 120000, 500);
      const runs = bucketRuns(s.cloud);
      const lines = s.qb.log().slice(from);
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      const failedPuts = lines.filter((l) => /recording: manifest PUT: s3 put 500/.test(l)).length;
      const spooled = lines.filter((l) => /spooled/.test(l)).length;
      const ok = alive && bucketTruthful(runs) && spoolLeft(spool) === 0 && failedPuts >= 1 && spooled >= 3;
      return {
        said: logSaid(lines), kept: alive ? 'yes' : 'no',
        lost: `${spooled} segment(s) spooled, ${failedPuts} failed manifest write(s); manifest lists ` +
          `${runs.map((r) => `${r.manifest?.segments.length ?? 0} of ${r.stored.length} stored`).join(', ')}` +
          `, ended ${runs.every((r) => r.manifest?.ended_ms != null) ? 'yes' : 'no'}; ${spoolLeft(spool)} spool file(s) left`,
        ok,
      };
    } finally {
      await s.close();
    }
  });

row('recording', 'segments larger than the configured upload queue (1 MiB, 15 s segments of about 1.6 MB)',
  'every segment is stored (the first one alone in the queue, then the budget follows the bit rate): nothing dropped, no camera frame lost', async () => {
    const s = await scenario('oversize', { settings: { segment_seconds: 15 }, env: { QUILLBOX_UPLOAD_QUEUE_MB: '1' } });
    try {
      await waitUntil(() => s.cloud.storedSegments().length >= 3, 70000, 500);
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      const stored = s.cloud.storedSegments().length;
      const dropped = dropLines(s);
      const frames = await cameraDrops(s.qb);
      const largest = Math.max(0, ...s.cloud.storedSegments().map((r) => r.bytes ?? 0));
      return {
        said: logSaid(s.qb.log()), kept: alive ? 'yes' : 'no',
        lost: `${stored} segment(s) stored${largest ? ` (up to ${largest} B)` : ''}, ${dropped} dropped, ${frames} camera frame(s) dropped`,
        ok: alive && stored >= 3 && dropped === 0 && frames === 0,
      };
    } finally {
      await s.close();
    }
  });

row('clock', 'the wall clock at 1970 at start, set 8 s later',
  'no run starts while the clock is unset (the log and the status say it waits); once it is set recording starts, and no object is named after 1970', async () => {
    const s = await scenario('clock-1970', { env: { QUILLBOX_WALL_CLOCK_UNSET_FOR_TESTING_S: '8' } });
    try {
      const t0 = Date.now();
      await sleep(3000);
      const waiting = (await recordingStatus(s.qb))?.waiting_for_clock === true;
      const storedEarly = s.cloud.storedSegments().length;
      await waitUntil(() => s.cloud.storedSegments().length >= 2, 30000, 250);
      const after = await recordingStatus(s.qb);
      const lines = s.qb.log();
      const said = lines.filter((l) => /recording: waiting for the wall clock — it reads 19(70|69)/.test(l)).length;
      const starts = bucketRuns(s.cloud).map((r) => r.start);
      const named = starts.length > 0 && starts.every((t) => t >= t0 - 60000);
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      return {
        said: logSaid(lines), kept: alive ? 'yes' : 'no',
        lost: `status waiting: ${waiting}, stored while unset: ${storedEarly}, run(s) named ${starts.join(', ')}`,
        ok: alive && waiting && storedEarly === 0 && said === 1 && named && after?.waiting_for_clock === false,
      };
    } finally {
      await s.close();
    }
  });

const liveRule = (extra) => `reconnects by itself (back-off 1…32 s, doubling until a connection has lasted 10 s); stream missing no longer than the outage plus the last back-off wait and a key-frame interval${extra}; the key never logged`;
row('RTMP ingest', 'killed mid-stream', liveRule(''), async () => {
  const o = await liveRow('ingest-killed', {
    inject: (s) => stopChild(s.ingest.proc, 'SIGKILL'),
    heal: async (s) => { s.ingest = await restartIngest(s); },
    seconds: 3, after: 12,
  });
  return liveVerdict(o);
});
row('RTMP ingest', 'refusing connections for 20 s', liveRule(''), async () => {
  const o = await liveRow('ingest-refusing', {
    inject: (s) => stopChild(s.ingest.proc),
    heal: async (s) => { s.ingest = await restartIngest(s); },
    seconds: 20, after: 25,
  });
  // After 20 s of refusals the back-off has reached 16 s.
  return liveVerdict(o);
});
// The ingest's key check as services run it: nginx-rtmp's on_publish asks this HTTP
// answer, which refuses `key` (403; nginx then closes the connection without a status)
// and takes any other.
async function refusingPublishHook(key) {
  let refused = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const name = new URLSearchParams(body).get('name') ?? new URL(req.url, 'http://h').searchParams.get('name');
      if (name === key) refused++;
      res.writeHead(name === key ? 403 : 200, { 'Content-Length': 0 }).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/on_publish`,
    refused: () => refused,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

row('RTMP ingest', 'rejecting the key', 'logged as a refused publish (without the key), never as connected, retried on the doubling back-off (1, 2, 4, 8… s), no log flood', async () => {
  const dir = path.join(work, 'ingest-reject');
  const hook = await refusingPublishHook(KEY);
  const ingest = await startIngest(dir, { onPublish: hook.url });
  const s = await scenario('ingest-reject-run', { recording: false, live: true, ingestUrl: ingest.url });
  try {
    await sleep(20000);
    const lines = s.qb.log();
    const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
    const attempts = ingest.publishes();
    const retries = lines.map((l) => /youtube: connect failed \(retry in (\d+)s\)/.exec(l)?.[1])
      .filter(Boolean).map(Number);
    const doubling = retries.length >= 3 && retries.every((r, i) => r === Math.min(2 ** i, 32));
    const named = lines.some((l) => /youtube: publish( rejected: |: Connection ended before the publish status)/.test(l));
    const connected = lines.some((l) => /youtube: connected to/.test(l));
    const youtubeLines = lines.filter((l) => /youtube: /.test(l) && !routine.test(l)).length;
    return {
      said: logSaid(lines), kept: alive ? 'yes' : 'no',
      lost: `${attempts} publish attempt(s) in 20 s, ${hook.refused()} refused; retry in ${retries.join(', ')} s`,
      ok: alive && !lines.some((l) => l.includes(KEY)) && named && !connected && doubling &&
        attempts <= 6 && hook.refused() === attempts && youtubeLines <= 2 * attempts,
    };
  } finally {
    await s.close();
    await stopChild(ingest.proc);
    await hook.close();
  }
});
row('RTMP ingest', 'answering the handshake with garbage', 'the attempt fails and is logged, retried with the back-off; the process keeps running', async () =>
  peerRow('ingest-garbage', garbageHandshake));
row('RTMP ingest', 'a window-acknowledgement storm', 'the connection fails or carries on; memory bounded (< 4 MiB growth); retried with the back-off', async () =>
  peerRow('ingest-storm', windowAckStorm));

const cameraRow = (name, env, judge, seconds = 12) => async () => {
  const s = await scenario(name, { recording: true, live: true, env });
  try {
    await sleep(seconds * 1000);
    const lines = s.qb.log();
    const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
    const stored = s.cloud.storedSegments().length;
    const publishes = s.ingest.publishes();
    return { said: logSaid(lines), ...judge({ alive, stored, publishes, lines, seconds }) };
  } finally {
    await s.close();
  }
};
row('camera', 'the stream failing to open', 'logged once per attempt, each job tries again at its next check; the process and the API keep running',
  cameraRow('camera-open', { VDO_SIM_FAIL_NEW: 'error' }, ({ alive, lines, seconds }) => {
    const fails = lines.filter((l) => /stream|camera|vdo/i.test(l) && /fail|error|cannot/i.test(l)).length;
    return { kept: alive ? 'yes (API)' : 'no', lost: `everything (no camera); ${fails} failure line(s) in ${seconds} s`, ok: alive && fails <= seconds };
  }));
row('camera', 'fetches failing for 10 s', 'the stream is reopened after 5 s of failures; both jobs resume after the fault and segments are stored again; at most a few lines per second logged',
  async () => {
    // Every stream's fetches fail from 4 s to 14 s after the process opened its first one,
    // so the fault outlasts the reopen (t0 is taken once the API listens, a little after
    // that first open: times from it err on the late side).
    const s = await scenario('camera-10s', { recording: true, live: true, env: { VDO_SIM_FAIL_GET_BUFFER_MS: '4000-14000' } });
    try {
      const liveBytes = () => dirBytes(path.join(s.dir, 'ingest', 'recordings'));
      await sleep(s.t0 + 15000 - Date.now());
      const liveAtEnd = liveBytes();
      await sleep(s.t0 + 28000 - Date.now());
      const lines = s.qb.log();
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      // The first cut after the fault still holds frames from before it; later ones are new.
      const storedAfter = segmentsAfter(s, s.t0 + 16500);
      const liveGrew = liveBytes() - liveAtEnd;
      const reopened = ['recording', 'youtube'].every((job) => lines.some((l) => l.includes(`${job}: get_buffer failing for`)));
      return {
        said: logSaid(lines),
        kept: alive && storedAfter >= 2 && liveGrew > 0 ? 'yes' : alive ? 'alive, not resumed' : 'no',
        lost: `${storedAfter} segment(s) stored after the fault, live stream +${Math.round(liveGrew / 1024)} KiB after it; ${lines.length} log lines in 28 s`,
        ok: alive && storedAfter >= 2 && liveGrew > 0 && reopened && lines.length < 60,
      };
    } finally {
      await s.close();
    }
  });
row('camera', 'fetches failing for good', 'a few lines per minute (repeats summarised), reopen attempts; the process and the API keep running',
  async () => {
    // The reopen wait grows 5, 10, 20, 40 s to a minute: the last minute of two shows about
    // the steady state. Each job's reopen costs its summary, the reopen and start lines, and
    // a summary of the other job's burst that those lines bring out: about five lines a job.
    const seconds = 120;
    const s = await scenario('camera-dead', { recording: true, live: true, env: { VDO_SIM_FAIL_GET_BUFFER: '1000000000' } });
    try {
      await sleep(seconds * 1000);
      const lines = s.qb.log();
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      const lastMinute = lines.filter((l) => lineMs(l) >= Date.now() - 60000).length;
      const reopens = lines.filter((l) => /reopening/.test(l)).length;
      return {
        said: logSaid(lines), kept: alive ? 'yes (API)' : 'no',
        lost: `everything (no frames); ${lines.length} log lines in ${seconds} s, ${lastMinute} in the last minute; ${reopens} reopen(s)`,
        ok: alive && lastMinute <= 12 && reopens >= 2,
      };
    } finally {
      await s.close();
    }
  });
row('camera', 'empty frames (every 7th buffer)', 'empty buffers are skipped; recording and live push carry on with the other frames',
  cameraRow('camera-empty', { VDO_SIM_EMPTY_EVERY: '7' }, ({ alive, stored, publishes }) => ({
    kept: alive && stored >= 3 && publishes === 1 ? 'yes' : 'no', lost: `${stored} segment(s) stored, ${publishes} publish(es)`,
    ok: alive && stored >= 3 && publishes === 1,
  })));

row('camera', 'empty frames (every 5th buffer)', 'empty buffers are skipped; recording and live push carry on with the other frames',
  cameraRow('camera-empty-5', { VDO_SIM_EMPTY_EVERY: '5' }, ({ alive, stored, publishes }) => ({
    kept: alive && stored >= 3 && publishes === 1 ? 'yes' : 'no', lost: `${stored} segment(s) stored, ${publishes} publish(es)`,
    ok: alive && stored >= 3 && publishes === 1,
  })));


// ---------------------------------------------------------------------------------
// Hostile ingests, a stalled log reader, a password in a URL.

const stampedLine = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{3} /;
const apiText = async (qb, action) => {
  try {
    return await (await fetch(`${qb.api}?action=${action}`, { signal: AbortSignal.timeout(5000) })).text();
  } catch (err) {
    return `(no answer: ${err.message})`;
  }
};

// An onStatus body (after name and transaction id): a null command object, then the info.
const statusValues = (level, code, description) => Buffer.concat([amf.nul(), amf.obj([
  ['level', amf.str(level)], ['code', amf.str(code)], ['description', amf.str(description)]])]);

// 15 s of live push to a scripted ingest that answers publish with `answer(attempt)`,
// the resident size sampled every 100 ms. `judge` gets what was seen.
async function hostileIngestRow(name, answer, judge) {
  const ingest = scriptedIngest(answer);
  const peer = await tcpPeer(ingest);
  try {
    const s = await scenario(name, { recording: false, live: true, ingestUrl: peer.url });
    try {
      const base = sampleProcess(s.qb.proc.pid)?.rss_kib ?? 0;
      let peak = base;
      for (const until = Date.now() + 15000; Date.now() < until;) {
        peak = Math.max(peak, sampleProcess(s.qb.proc.pid)?.rss_kib ?? 0);
        await sleep(100);
      }
      const lines = s.qb.log();
      const memLog = await apiText(s.qb, 'logs');
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      return {
        said: logSaid(lines),
        ...judge({
          lines, memLog, alive, growthKib: peak - base, publishes: ingest.publishes(),
          leaked: lines.some((l) => l.includes(KEY)) || memLog.includes(KEY),
          // A line of its own (a refusal may quote the words).
          connected: lines.some((l) => /^\S+ \S+ youtube: connected to/.test(l)),
        }),
      };
    } finally {
      await s.close();
    }
  } finally {
    await peer.close();
  }
}

const refusedRow = (cause) => (o) => {
  const failed = o.lines.filter((l) => new RegExp(`youtube: connect failed \\(retry in \\d+s\\): .*${cause}`).test(l));
  // The reason, whole: the point of the row.
  const reason = failed[0]?.replace(/^.*?\(retry in \d+s\): /, '');
  return {
    ...(reason ? { said: `${reason} (×${failed.length})` } : {}),
    kept: o.alive ? 'yes' : 'no',
    lost: `${o.publishes} publish attempt(s) in 15 s, ${failed.length} failure line(s); RSS peak +${o.growthKib} KiB`,
    ok: o.alive && !o.connected && !o.leaked && o.growthKib < 4096 && failed.length >= 2 &&
      o.publishes >= 2 && o.publishes <= 8,
  };
};
const hostileRule = 'each attempt fails with a clear line (resident growth < 4 MiB), retried on the back-off; never connected, the key never logged';
row('RTMP ingest', 'answering publish with a 16 MiB onStatus', `${hostileRule}; the message refused from its header`, async () => {
  const empty = statusValues('error', 'NetStream.Publish.BadName', '').length;
  // Name, transaction id and values fill the largest message length: 16,777,215 bytes.
  const description = 'x'.repeat(0xffffff - 11 - 9 - empty - 2);
  const values = statusValues('error', 'NetStream.Publish.BadName', description);
  return hostileIngestRow('ingest-16mib-status', () => values,
    refusedRow('max command message size: Limit = 65536, Value = 16777215'));
});
row('RTMP ingest', 'answering publish with deeply nested AMF0', hostileRule, async () => {
  const nested = Buffer.concat([amf.nul(), Buffer.from('\x03\x00\x01a'.repeat(16000), 'latin1')]);
  return hostileIngestRow('ingest-nested-status', () => nested, refusedRow('nested too deeply'));
});
row('RTMP ingest', 'refusal text with line breaks and 1 MB of text',
  'one bounded line per attempt (≤ 2 KiB, breaks escaped), no forged line, the in-memory log stays small; retried on the back-off',
  async () => {
    const forged = 'Invalid stream key\n2025/01/01 00:00:00.000 youtube: connected to rtmp://forged.example/live2\r\x1b[2J';
    const answers = [
      statusValues('error', 'NetStream.Publish.BadName', 'refused\n'.repeat(131072)),  // 1 MiB
      statusValues('error', 'NetStream.Publish.BadName', forged),
      statusValues('error', 'NetStream.Publish.BadName', 'refused\n'.repeat(7500)),  // 60 KB
    ];
    return hostileIngestRow('ingest-refusal-text', (attempt) => answers[attempt % 3], (o) => {
      const youtube = o.lines.filter((l) => /youtube: /.test(l));
      const longest = Math.max(0, ...youtube.map((l) => Buffer.byteLength(l)));
      const unstamped = o.lines.filter((l) => !stampedLine.test(l) && !/^vdo-sim: /.test(l));
      const forgedLine = [...o.lines, ...o.memLog.split('\n')].some((l) =>
        l.startsWith('2025/01/01') || /^\S+ \S+ youtube: connected to rtmp:\/\/forged/.test(l));
      const escaped = o.lines.some((l) => l.includes('\\n2025/01/01 00:00:00.000 youtube: connected'));
      return {
        kept: o.alive ? 'yes' : 'no',
        lost: `${o.publishes} refusal(s); longest line ${longest} bytes; in-memory log ${Buffer.byteLength(o.memLog)} bytes; ${unstamped.length} unstamped line(s)`,
        ok: o.alive && !o.connected && !o.leaked && o.publishes >= 3 && longest <= 2048 &&
          unstamped.length === 0 && !forgedLine && escaped && Buffer.byteLength(o.memLog) < 64 * 1024,
      };
    });
  });

row('secrets', 'presign URL with user:password',
  'the password (and the user) in no API answer the views and the page give (config, health, status), no log line, also while presigning fails; recording works',
  async () => {
    const password = 'PRESIGN-PASSWORD-0123';
    const s = await scenario('presign-password', {
      settings: ({ cloud }) => ({ presign_url: cloud.presignUrl.replace('http://', `http://camuser:${password}@`) }),
    });
    try {
      const first = await waitUntil(() => s.cloud.storedSegments().length > 0, 20000);
      // Presign failing: its errors name the URL.
      await s.cloud.presignDown();
      await sleep(5000);
      await s.cloud.presignUp();
      const t = Date.now();
      const resumed = await waitUntil(() => segmentsAfter(s, t), 15000);
      const answers = await Promise.all(['config', 'health', 'status', 'logs'].map((a) => apiText(s.qb, a)));
      const lines = s.qb.log();
      const seen = [...answers, ...lines].filter((text) => text.includes(password) || text.includes('camuser'));
      const view = JSON.parse(answers[0]);
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      const failureLines = lines.filter((l) => /recording: .*(presign|createSignedUrl|Post)/i.test(l) && /127\.0\.0\.1/.test(l)).length;
      return {
        said: logSaid(lines), kept: alive && first && resumed ? 'yes' : 'no',
        lost: `shown as ${view.presign_config}; ${failureLines} failure line(s) naming the URL; ${seen.length} text(s) with the password`,
        ok: alive && Boolean(first) && Boolean(resumed) && seen.length === 0 &&
          view.presign_config === view.presign_url && !view.presign_url.includes('@') && failureLines > 0,
      };
    } finally {
      await s.close();
    }
  });

row('log', 'standard output stalled for 60 s',
  'recording and live push go on, the API answers (health, logs, a settings change) at once; the lines that did not fit are counted and said once output moves; SIGTERM ends the process within 3 s while output is stalled',
  async () => {
    // Standard output through a FIFO to `cat`, the log reader, which is stopped.
    const dir = path.join(work, 'stdout-stalled');
    fs.mkdirSync(dir, { recursive: true });
    const fifo = path.join(dir, 'stdout.fifo');
    const stdoutFile = path.join(dir, 'stdout.log');
    spawnSync('mkfifo', [fifo]);
    const reader = spawn('cat', [fifo], { stdio: ['ignore', fs.openSync(stdoutFile, 'a'), 'ignore'] });
    const fd = fs.openSync(fifo, 'w');
    let s;
    try {
      s = await scenario('stdout-stalled', { live: true, stdout: { fd, file: stdoutFile } });
      fs.closeSync(fd);
      const ready = await waitUntil(() => s.cloud.storedSegments().length > 0 &&
        s.qb.log().some((l) => /youtube: connected to/.test(l)), 20000);
      const liveBytes = () => dirBytes(path.join(s.dir, 'ingest', 'recordings'));
      // Lines enough to fill the pipe and the log's own buffer several times over: each
      // settings change logs two lines, all different (a repeated line would be
      // summarised); the segment length goes back to its value at the end.
      const flood = async (n) => {
        for (let i = 0; i < n; i += 20) {
          await Promise.all(Array.from({ length: 20 }, (_, j) =>
            postConfig(s.qb, `{"segment_seconds":${3 + ((i + j) % 50)}}`)));
        }
        await postConfig(s.qb, `{"segment_seconds":${SEGMENT_S}}`);
      };
      reader.kill('SIGSTOP');
      const t1 = Date.now();
      const liveBefore = liveBytes();
      await flood(1500);
      const floodS = (Date.now() - t1) / 1000;
      const tApi = Date.now();
      const answered = (await health(s.qb, 3000)) !== null &&
        (await apiText(s.qb, 'logs&n=5')).split('\n').length >= 5 &&
        (await postConfig(s.qb, `{"segment_seconds":${SEGMENT_S}}`)).status === 200;
      const apiS = (Date.now() - tApi) / 1000;
      await sleep(Math.max(0, t1 + 60000 - Date.now()));
      const stored = s.cloud.storedSegments().filter((r) => r.t_ms > t1 + 2000).length;
      const liveGrew = liveBytes() - liveBefore;
      const publishes = s.ingest.publishes();  // 1: the push never broke
      reader.kill('SIGCONT');
      const notice = await waitUntil(() => s.qb.log().map((l) => / (\d+) log lines were not written to standard output$/.exec(l)?.[1]).find(Boolean), 10000);
      // Stalled again, and full again: the end must not wait for it.
      reader.kill('SIGSTOP');
      await flood(600);
      const tTerm = Date.now();
      s.qb.proc.kill('SIGTERM');
      const ended = await Promise.race([s.qb.proc.exited, sleep(10000).then(() => null)]);
      const termS = (Date.now() - tTerm) / 1000;
      reader.kill('SIGCONT');
      const ok = Boolean(ready) && answered && apiS < 2 && stored >= 20 && liveGrew > 0 && publishes === 1 &&
        Number(notice) > 0 && ended?.code === 0 && termS < 3;
      return {
        said: notice ? `"${notice} log lines were not written to standard output"` : '(no count of lost lines)',
        kept: answered && stored >= 20 && liveGrew > 0 ? `yes (API answered in ${apiS.toFixed(2)} s)` : 'no',
        lost: `${stored} segment(s) stored and live +${Math.round(liveGrew / 1024)} KiB in the stall (${publishes} publish(es) in all); 1500 settings changes in ${floodS.toFixed(1)} s; ${notice ?? 0} line(s) not written; SIGTERM: exit ${ended?.code ?? 'none'} after ${termS.toFixed(2)} s`,
        ok,
      };
    } finally {
      reader.kill('SIGCONT');
      if (s) await s.close();
      reader.kill('SIGKILL');
    }
  });

// Settings rows: a process with recording and live push off, its settings file prepared.
async function settingsRow(name, fileText, act) {
  const dir = path.join(work, name, 'quillbox');
  fs.mkdirSync(dir, { recursive: true });
  if (fileText !== null) fs.writeFileSync(path.join(dir, 'config.json'), fileText);
  const qb = await startQuillbox({ binary, dir, env: { VDO_SIM_H264: clip } });
  try {
    const result = await act(qb, dir);
    const alive = isRunning(qb.proc) && (await health(qb)) !== null;
    return { said: logSaid(qb.log()), ...result(alive) };
  } finally {
    await stopChild(qb.proc);
  }
}
const configView = async (qb) => (await fetch(`${qb.api}?action=config`)).json();
row('settings', 'a truncated file', 'all defaults, nothing logged about it, the API works; the next save writes a whole file', async () =>
  settingsRow('settings-truncated', '{\n  "enabled": true,\n  "segment_sec', async (qb, dir) => {
    const view = await configView(qb);
    const post = await postConfig(qb, '{"segment_seconds":20}');
    const file = fs.readFileSync(path.join(dir, 'config.json'), 'utf8');
    let whole = false;
    try { whole = JSON.parse(file).segment_seconds === 20; } catch { /* stays false */ }
    return (alive) => ({
      kept: alive ? 'yes' : 'no', lost: `enabled=${view.enabled} (default); save ${post.status}, file ${whole ? 'whole' : 'broken'}`,
      ok: alive && view.enabled === false && post.status === 200 && whole,
    });
  }), { quick: true });
row('settings', 'wrong types', 'each bad value counts as unset (its default), the others apply', async () =>
  settingsRow('settings-types', '{"enabled":"yes","segment_seconds":2.5,"youtube_enabled":true,"presign_url":5}', async (qb) => {
    const view = await configView(qb);
    return (alive) => ({
      kept: alive ? 'yes' : 'no', lost: `enabled=${view.enabled} segment=${view.segment_seconds} youtube_enabled=${view.youtube_enabled}`,
      ok: alive && view.enabled === false && view.segment_seconds === 30 && view.youtube_enabled === true,
    });
  }));
row('settings', 'the directory read-only', 'a save is answered 500 with the reason, the old file stays, the process keeps running', async () =>
  settingsRow('settings-readonly', '{"segment_seconds":10}', async (qb, dir) => {
    const how = makeReadOnly(dir);
    const post = await postConfig(qb, '{"segment_seconds":20}');
    undoReadOnly(dir, how);
    const file = fs.readFileSync(path.join(dir, 'config.json'), 'utf8');
    return (alive) => ({
      kept: alive ? 'yes' : 'no', lost: `save ${post.status} ${post.text.trim().slice(0, 60)} (${how})`,
      ok: alive && post.status === 500 && file === '{"segment_seconds":10}',
    });
  }));
row('settings', 'the disk full', 'a save is answered 500 with the reason, the old file stays, the process keeps running', async () =>
  settingsRow('settings-full', '{"segment_seconds":10}', async (qb, dir) => {
    // Writes to the temporary file land on /dev/full: ENOSPC like a full disk.
    fs.symlinkSync('/dev/full', path.join(dir, 'config.json.tmp'));
    const post = await postConfig(qb, '{"segment_seconds":20}');
    const file = fs.readFileSync(path.join(dir, 'config.json'), 'utf8');
    return (alive) => ({
      kept: alive ? 'yes' : 'no', lost: `save ${post.status} ${post.text.trim().slice(0, 60)}`,
      ok: alive && post.status === 500 && file === '{"segment_seconds":10}',
    });
  }), { quick: true });

// API rows.
row('API', '200 concurrent POSTs', 'every request answered, none lost or mixed; the settings file whole and one of the posted values', async () =>
  settingsRow('api-posts', null, async (qb, dir) => {
    const answers = await Promise.all(Array.from({ length: 200 }, (_, i) =>
      postConfig(qb, JSON.stringify({ segment_seconds: 2 + (i % 50) }))));
    const byStatus = {};
    for (const a of answers) byStatus[a.status] = (byStatus[a.status] ?? 0) + 1;
    let value = null;
    try { value = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8')).segment_seconds; } catch { /* null */ }
    return (alive) => ({
      kept: alive ? 'yes' : 'no', lost: `answers ${JSON.stringify(byStatus)}; file segment_seconds=${value}`,
      ok: alive && byStatus[200] === 200 && Number.isInteger(value) && value >= 2 && value <= 51,
    });
  }), { quick: true });
row('API', '10 MB bodies', 'refused without reading them whole (memory < 4 MiB growth), settings unchanged, the API keeps answering', async () =>
  settingsRow('api-big', '{"segment_seconds":10}', async (qb, dir) => {
    const before = sampleProcess(qb.proc.pid).rss_kib;
    const big = `{"presign_url":"${'x'.repeat(10 * 1024 * 1024)}"}`;
    const answers = await Promise.all(Array.from({ length: 4 }, () => postConfig(qb, big)));
    const after = sampleProcess(qb.proc.pid)?.rss_kib ?? 0;
    const file = fs.readFileSync(path.join(dir, 'config.json'), 'utf8');
    return (alive) => ({
      kept: alive ? 'yes' : 'no', lost: `answers ${answers.map((a) => a.status || 'closed').join(',')}; RSS +${after - before} KiB`,
      ok: alive && answers.every((a) => a.status !== 200) && after - before < 4096 && file === '{"segment_seconds":10}',
    });
  }), { quick: true });
row('API', '500 clients holding connections open', 'health answered while they are held (waited for up to 60 s); descriptors back to normal after', async () =>
  settingsRow('api-held', null, async (qb) => {
    const fdsBefore = sampleProcess(qb.proc.pid).fds;
    const sockets = await Promise.all(Array.from({ length: 500 }, () => new Promise((resolve) => {
      const s = net.connect(qb.port, '127.0.0.1', () => { s.write('GET /?action=health HTTP/1.1\r\n'); resolve(s); });
      s.on('error', () => resolve(s));
    })));
    const t = Date.now();
    const answered = await health(qb, 60000);
    const waitS = (Date.now() - t) / 1000;
    for (const s of sockets) s.destroy();
    const fdsAfter = await waitUntil(() => { const n = sampleProcess(qb.proc.pid)?.fds; return n <= fdsBefore + 2 ? n : null; }, 40000, 500);
    return (alive) => ({
      kept: alive && answered ? 'yes' : 'no', lost: `health after ${waitS.toFixed(1)} s; fds ${fdsBefore} → ${fdsAfter ?? 'still high'}`,
      ok: alive && answered !== null && fdsAfter !== null,
    });
  }));
row('API', 'a cross-site POST', 'refused (403) and the settings unchanged', async () =>
  settingsRow('api-cross-site', '{"segment_seconds":10}', async (qb, dir) => {
    const post = await postConfig(qb, '{"enabled":true}', { Origin: 'http://evil.example', 'Content-Type': 'text/plain' });
    const file = fs.readFileSync(path.join(dir, 'config.json'), 'utf8');
    return (alive) => ({
      kept: alive ? 'yes' : 'no', lost: `answered ${post.status}; settings ${file.includes('"enabled": true') ? 'CHANGED' : 'unchanged'}`,
      ok: alive && post.status === 403 && !file.includes('"enabled": true'),
    });
  }));

// ---------------------------------------------------------------------------------
// The uplink rows: quillbox behind a real link of a given rate (dev/uplink/uplink.sh).

const uplinkScript = path.join(repoRoot, 'dev/uplink/uplink.sh');
let uplinkUsable = null;
function uplinkAvailable() {
  if (uplinkUsable === null) uplinkUsable = spawnSync('bash', [uplinkScript, 'check'], { stdio: 'ignore' }).status === 0;
  return uplinkUsable;
}

async function startUplink(name, dir, kbit, hostPorts) {
  const short = name.replace(/[^a-z0-9]/gi, '').slice(-8);
  const logs = path.join(dir, 'uplink');
  const apiPort = await freePort();
  const up = spawnSync('bash', [uplinkScript, 'up', short, String(kbit), hostPorts.join(','), String(apiPort), logs], { encoding: 'utf8' });
  if (up.status !== 0) throw new Error(`uplink: ${up.stderr}`);
  return {
    name: short, apiPort, host: / host=(\S+)/.exec(up.stdout)[1],
    rate: (k) => spawnSync('bash', [uplinkScript, 'rate', short, String(k)], { stdio: 'ignore' }),
    down: () => spawnSync('bash', [uplinkScript, 'down', short, logs], { stdio: 'ignore' }),
  };
}

// The clip's video rate at 30 fps (kbit/s).
let clipKbitCache = null;
function clipKbit() {
  if (clipKbitCache === null) {
    const frames = Number(spawnSync('ffprobe', ['-v', 'error', '-count_packets', '-select_streams', 'v:0',
      '-show_entries', 'stream=nb_read_packets', '-of', 'csv=p=0', '-f', 'h264', clip], { encoding: 'utf8' }).stdout.trim());
    clipKbitCache = Math.round(fs.statSync(clip).size * 8 * 30 / frames / 1000);
  }
  return clipKbitCache;
}

async function liveStatus(qb) {
  try {
    const res = await fetch(`${qb.api}?action=status`, { signal: AbortSignal.timeout(5000) });
    return (await res.json()).live;
  } catch {
    return null;
  }
}

// ffmpeg's complaints decoding what the ingest recorded (a picture whose reference
// was never sent shows here).
function ingestDecodeErrors(s) {
  const dir = path.join(s.dir, 'ingest', 'recordings');
  if (!fs.existsSync(dir)) return { files: 0, errors: 0 };
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.flv'));
  let errors = 0;
  for (const f of files) {
    const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', path.join(dir, f), '-f', 'null', '-'], { encoding: 'utf8' });
    errors += r.stderr.split('\n').filter((l) => l.trim() !== '').length;
  }
  return { files: files.length, errors };
}

// Frames the camera has dropped while the row ran, before the jobs are stopped (a
// stopping push may leave a few frames unfetched): the most any stream's periodic
// report (VDO_SIM_REPORT_EVERY) counts, 0 only when every stream dropped none.
function droppedSoFar(qb) {
  let most = 0;
  for (const l of qb.log()) {
    const m = /^vdo-sim: at \d+ s: \d+ frames delivered, (\d+) dropped/.exec(l);
    if (m) most = Math.max(most, Number(m[1]));
  }
  return most;
}

const skipRow = (why) => ({ said: `skipped: ${why}`, kept: '?', lost: '?', ok: true, skipped: true });

row('uplink', 'uplink at 0.6 × the video bitrate',
  'the push keeps taking every camera frame (none dropped by the camera) and skips whole groups of pictures: status congested with frames skipped, the log says so once, every recorded picture decodes, memory bounded (< 8 MiB growth)',
  async () => {
    if (!uplinkAvailable()) return skipRow('network namespaces or tc are not available here');
    const seconds = 60;
    const s = await scenario('uplink-0.6', {
      recording: false, live: true, uplinkKbit: Math.round(0.6 * clipKbit()), env: { VDO_SIM_REPORT_EVERY: '5' },
    });
    try {
      const up = await waitUntil(() => s.qb.log().some((l) => /youtube: connected to/.test(l)), 20000);
      const base = sampleProcess(s.qb.proc.pid)?.rss_kib ?? 0;
      let peak = base;
      let congestedSeen = false;
      for (const until = Date.now() + seconds * 1000; Date.now() < until;) {
        peak = Math.max(peak, sampleProcess(s.qb.proc.pid)?.rss_kib ?? 0);
        congestedSeen = congestedSeen || (await liveStatus(s.qb))?.congested === true;
        await sleep(500);
      }
      const live = await liveStatus(s.qb);
      const lines = s.qb.log();
      const started = lines.filter((l) => /youtube: uplink congested/.test(l)).length;
      const frames = droppedSoFar(s.qb);
      await cameraDrops(s.qb);
      const decode = ingestDecodeErrors(s);
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      const growth = peak - base;
      return {
        said: logSaid(lines), kept: alive && up ? 'yes' : 'no',
        lost: `${live?.frames_skipped ?? '?'} picture(s) skipped, ${live?.frames_sent ?? '?'} sent; ${frames} camera frame(s) dropped; congested seen: ${congestedSeen}; ${decode.errors} decode error line(s) in ${decode.files} recording(s); RSS +${growth} KiB`,
        ok: Boolean(up) && alive && frames === 0 && congestedSeen && (live?.frames_skipped ?? 0) > 0 &&
          started >= 1 && started <= 3 && decode.files > 0 && decode.errors === 0 && growth < 8192,
      };
    } finally {
      await s.close();
    }
  });

row('uplink', 'both jobs on a 1.5 × uplink',
  'live skips nothing while the uploads yield (segments wait in queue or spool); once the link is unlimited the recording catches up: every segment stored, none dropped, no camera frame lost',
  async () => {
    if (!uplinkAvailable()) return skipRow('network namespaces or tc are not available here');
    const name = 'uplink-both';
    const spool = path.join(work, name, 'spool');
    const s = await scenario(name, {
      recording: true, live: true, uplinkKbit: Math.round(1.5 * clipKbit()),
      settings: { spool_enabled: true }, env: { QUILLBOX_SPOOL_DIR: spool, VDO_SIM_REPORT_EVERY: '5' },
    });
    try {
      await waitUntil(() => s.qb.log().some((l) => /youtube: connected to/.test(l)), 20000);
      const t1 = Date.now();
      await sleep(60000);
      const during = await liveStatus(s.qb);
      const storedLimited = s.cloud.storedSegments().filter((r) => r.t_ms > t1).length;
      s.uplink.rate('unlimited');
      await sleep(30000);
      const live = await liveStatus(s.qb);
      const frames = droppedSoFar(s.qb);
      await postConfig(s.qb, '{"enabled":false}');
      await waitUntil(() => spoolLeft(spool) === 0 && /recording: run stopped/.test(s.qb.log().join('\n')), 60000, 500);
      const lines = s.qb.log();
      const dropped = dropLines(s);
      await cameraDrops(s.qb);
      const runs = bucketRuns(s.cloud);
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      const stored = runs.reduce((n, r) => n + r.stored.length, 0);
      return {
        said: logSaid(lines), kept: alive ? 'yes' : 'no',
        lost: `live: ${live?.frames_skipped ?? '?'} picture(s) skipped (${during?.frames_skipped ?? '?'} on the limited link); recording: ${storedLimited} segment(s) stored in the 60 s limited, ${stored} in all, ${dropped} dropped, ${spoolLeft(spool)} spool file(s) left; ${frames} camera frame(s) dropped`,
        ok: alive && (live?.frames_skipped ?? 1) === 0 && dropped === 0 && frames === 0 &&
          spoolLeft(spool) === 0 && bucketTruthful(runs),
      };
    } finally {
      await s.close();
    }
  });

// ---------------------------------------------------------------------------------
// Helpers of the rows above.


// Bytes in the files of a directory tree (0 when it is missing).
function dirBytes(dir) {
  let n = 0;
  if (!fs.existsSync(dir)) return 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) n += fs.statSync(path.join(e.parentPath ?? e.path, e.name)).size;
  }
  return n;
}

// The stream may be missing for the outage, then the back-off wait that was
// running when the ingest came back, then up to a key-frame interval (1 s on the
// simulated camera), since a push starts at a key frame.
function liveVerdict(o) {
  const waits = o.lines.map((l) => /retry in (\d+)s/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  const allowanceS = (waits.length > 0 ? waits[waits.length - 1] : 1) + 1;
  const ok = o.up && o.alive && o.back && !o.keyLeaked && o.gapS <= o.outageS + allowanceS;
  return {
    said: o.said, kept: o.alive && o.back ? 'yes' : o.alive ? 'alive, not reconnected' : 'no',
    lost: `${o.gapS.toFixed(1)} s of live stream (outage ${o.outageS.toFixed(1)} s)`, ok,
  };
}

async function startIngestOn(s, port) {
  const dir = path.join(s.dir, `ingest-${Date.now()}`);
  return startIngest(dir, { port });
}

async function restartIngest(s) {
  return startIngestOn(s, s.ingest.port);
}

async function peerRow(name, behaviour) {
  const peer = await tcpPeer(behaviour);
  try {
    const s = await scenario(name, { recording: false, live: true, ingestUrl: peer.url });
    try {
      const before = await waitUntil(() => sampleProcess(s.qb.proc.pid), 1000);
      await sleep(15000);
      const after = sampleProcess(s.qb.proc.pid);
      const alive = isRunning(s.qb.proc) && (await health(s.qb)) !== null;
      const growth = (after?.rss_kib ?? 0) - before.rss_kib;
      const leaked = s.qb.log().some((l) => l.includes(KEY));
      return {
        said: logSaid(s.qb.log()), kept: alive ? 'yes' : 'no',
        lost: `${peer.connections} connection attempt(s) in 15 s; RSS +${growth} KiB`,
        ok: alive && peer.connections >= 2 && peer.connections <= 8 && growth < 4096 && !leaked,
      };
    } finally {
      await s.close();
    }
  } finally {
    await peer.close();
  }
}

function makeReadOnly(dir) {
  // The process runs as root here, which file modes do not stop; the immutable flag does.
  try {
    fs.chmodSync(dir, 0o555);
    const probe = path.join(dir, '.probe');
    try {
      fs.writeFileSync(probe, '');
      fs.rmSync(probe);
    } catch {
      return 'mode 0555';
    }
    const { status } = spawnSyncQuiet('chattr', ['+i', dir]);
    if (status === 0) return 'immutable';
  } catch { /* fall through */ }
  return 'not possible here';
}

function undoReadOnly(dir, how) {
  if (how === 'immutable') spawnSyncQuiet('chattr', ['-i', dir]);
  fs.chmodSync(dir, 0o755);
}

function spawnSyncQuiet(cmd, args) {
  return spawnSync(cmd, args, { stdio: 'ignore' });
}

// ---------------------------------------------------------------------------------

async function main() {
  const wanted = rows.filter((r) => (!opt.quick || r.quick) && (!opt.only || new RegExp(opt.only, 'i').test(`${r.area} ${r.fault}`)));
  const results = [];
  for (const r of wanted) {
    const t = Date.now();
    let res;
    try {
      res = await r.run();
    } catch (err) {
      res = { said: `harness error: ${err.message}`, kept: '?', lost: '?', ok: false };
    }
    results.push({ ...r, ...res });
    console.log(`faults: ${r.area} / ${r.fault}: ${res.ok ? 'matches' : 'DOES NOT MATCH'} its rule (${Math.round((Date.now() - t) / 1000)} s)`);
  }
  const cell = (text) => String(text).replaceAll(work, '<work>').replaceAll('|', '\\|').replaceAll('\n', ' ');
  const table = ['| area | fault | what the log said | kept working | what was lost | rule | matches |',
    '|---|---|---|---|---|---|---|',
    ...results.map((r) => `| ${r.area} | ${r.fault} | ${cell(r.said)} | ${cell(r.kept)} | ${cell(r.lost)} | ${cell(r.rule)} | ${r.ok ? 'yes' : 'no'} |`)];
  console.log(table.join('\n'));
  const matched = results.filter((r) => r.ok).length;
  console.log(`faults: ${matched} of ${results.length} rows match their rule`);
  if (opt.markdown) writeMarkdown(opt.markdown, table, matched, results.length);
  if (!opt.work) fs.rmSync(work, { recursive: true, force: true });
  return matched === results.length ? 0 : 1;
}

function writeMarkdown(file, table, matched, total) {
  const text = `# Reliability: the fault matrix

Written by \`make faults\` (\`tests/faults/faults.mjs\`); do not edit by hand. Each row runs
the real \`quillbox\` on loopback with the simulated camera in real time (30 fps, the
build's sample clip), recording in ${SEGMENT_S} s segments into the local cloud and/or
pushing live to a local nginx-rtmp, and applies one fault. "What was lost" counts
segments dropped (log lines), seconds of recording or live stream missing, and frames the
simulated camera dropped because nobody fetched them. A row matches when the process
kept working and lost no more than its rule allows.

Binary: \`${path.relative(repoRoot, binary)}\`; ${new Date().toISOString().slice(0, 16)} UTC.
${matched} of ${total} rows match their rule.

${table.join('\n')}
`;
  fs.writeFileSync(file, text);
}

main().then(async (code) => { await stopAll(); process.exit(code); }, async (err) => {
  console.error(`faults: ${err.stack ?? err}`);
  await stopAll();
  process.exit(2);
});
