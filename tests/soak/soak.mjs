#!/usr/bin/env node
// The soak: the real quillbox with both jobs on, fed by the simulated camera paced
// many times faster than real time (a camera that still drops frames when quillbox
// falls behind, as a real one would),
// recording 30 s segments into the local cloud (in its soak mode, which verifies and
// counts every upload but keeps only manifests and a sample) and pushing live to a
// local nginx-rtmp that keeps nothing. Every camera-hour of recorded video it samples
// the process; at the end it prints a table and a verdict against the targets below.
//
//   node tests/soak/soak.mjs --binary build/quillbox [--camera-hours 720] [--fps 1] [--speed 720]
//        [--work DIR] [--report FILE] [--stall-seconds 120]
//
// Camera time is the recording's: the start of the newest stored segment plus one
// segment, past the run's start (segment timestamps are the run's wall-clock start
// plus camera time). The live push reads its own camera stream at the same pace.
//
// Targets (exit status 1 when one is missed):
//   - resident size grows by less than 1 MiB after the first camera-hour;
//   - open descriptors and threads constant after the first camera-hour (a spread of
//     at most 2, for an exchange's resolver thread or socket caught in flight);
//   - the newest manifest never larger than a camera-day of segments needs;
//   - in the steady state no message more often than 3 times per camera-minute;
//   - segments contiguous in every manifest; the ingest saw exactly one publish;
//   - the process still running at the end.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  isRunning, repoRoot, sampleProcess, sleep, startCloud, startIngest, startQuillbox, stopAll,
  stopChild, tinyClip,
} from '../support/harness.mjs';

const { values: opt } = parseArgs({
  options: {
    binary: { type: 'string', default: path.join(repoRoot, 'build/quillbox') },
    'camera-hours': { type: 'string', default: '720' },
    fps: { type: 'string', default: '1' },
    // Pace of the camera against real time: fast enough that a camera-month takes
    // under an hour, slow enough that the uploads of 30 s segments keep up on loopback.
    speed: { type: 'string', default: '720' },
    work: { type: 'string' },
    report: { type: 'string' },
    'stall-seconds': { type: 'string', default: '120' },
    keep: { type: 'boolean', default: false },
  },
});
const cameraHours = Number(opt['camera-hours']);
const fps = Number(opt.fps);
const segmentSeconds = 30;
const segmentMs = segmentSeconds * 1000;
const hourMs = 3600 * 1000;
const fewPerMinute = 3;
const rssGrowthKib = 1024;
const countSpread = 2;
// A camera-day of segment timestamps (13 digits and a comma each) plus the rest.
const manifestBound = (86400 / segmentSeconds) * 14 + 1024;

const work = opt.work ? path.resolve(opt.work) : fs.mkdtempSync(path.join(os.tmpdir(), 'qb-soak-'));
fs.mkdirSync(work, { recursive: true });
let interrupted = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => { interrupted = true; });
}

// Timestamp and text of a log line, numbers folded, so that repeats of one message
// with different counters are counted together.
function messageKind(line) {
  return line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{3} /, '').replace(/\d+/g, 'N');
}

function mostFrequent(logLines) {
  const counts = new Map();
  for (const l of logLines) {
    const k = messageKind(l);
    counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  let best = ['', 0];
  for (const entry of counts) if (entry[1] > best[1]) best = entry;
  return best;
}

function newestManifest(objects) {
  let newest = null;
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === 'manifest.json') {
        const st = fs.statSync(p);
        if (!newest || st.mtimeMs > newest.mtimeMs) newest = { file: p, mtimeMs: st.mtimeMs, size: st.size };
      }
    }
  };
  if (fs.existsSync(objects)) walk(objects);
  return newest;
}

// Gaps between listed segments longer than a segment and a key frame interval.
function manifestBreaks(file) {
  const m = JSON.parse(fs.readFileSync(file, 'utf8'));
  const breaks = [];
  const segs = m.segments ?? [];
  if (segs.length > 0 && segs[0] !== m.run_start_ms) breaks.push(`first ${segs[0]} != start ${m.run_start_ms}`);
  for (let i = 1; i < segs.length; i++) {
    const d = segs[i] - segs[i - 1];
    if (d <= 0 || d > segmentMs * 1.5) breaks.push(`${segs[i - 1]} -> ${segs[i]}`);
  }
  return { run: m.run_start_ms, listed: segs.length, ended: m.ended_ms, breaks };
}

async function main() {
  const t0 = Date.now();
  const clip = await tinyClip(path.join(work, 'soak-clip.h264'));
  const cloud = await startCloud(path.join(work, 'cloud'), ['--keep-sample', '1000']);
  const ingest = await startIngest(path.join(work, 'ingest'), { record: false });
  const qb = await startQuillbox({
    binary: path.resolve(opt.binary),
    dir: path.join(work, 'quillbox'),
    settings: {
      enabled: true, segment_seconds: segmentSeconds, presign_url: cloud.presignUrl,
      youtube_enabled: true, youtube_stream_key: 'soak-stream', youtube_ingest_url: ingest.url,
    },
    env: {
      VDO_SIM_H264: clip, VDO_SIM_REALTIME: '1', VDO_SIM_SPEED: String(opt.speed),
      VDO_SIM_FPS: String(fps),
      // A camera's 8 buffers hold 8 s at 1 fps, but only 11 ms of wall time at
      // 720 times real time: a busy machine would make the camera drop key frames
      // (segments then run long), which is the machine's doing, not the program's.
      // The simulator's most buffers give back about a second and a half.
      VDO_SIM_BUFFERS: '1024',
    },
  });
  console.log(`soak: ${cameraHours} camera-hours at ${fps} fps, work ${work}`);

  const rows = [];
  const runs = new Map(); // run start ms -> newest segment start ms
  let lastProgress = Date.now();
  let cameraMs = 0;
  let logMark = 0;
  let stall = false;
  let peerFailure = null;
  // A peer that goes away (killed from outside) ends the loop; the table is still printed.
  const counted = async () => cloud.admin('GET', 'counts').catch((err) => {
    peerFailure ??= `the local cloud stopped answering: ${err.message}`;
    return { puts: 0, bytes: 0 };
  });
  while (rows.length < cameraHours && !interrupted && !peerFailure) {
    if (!isRunning(qb.proc)) break;
    let requests;
    try {
      requests = await cloud.admin('GET', 'requests');
    } catch (err) {
      peerFailure = `the local cloud stopped answering: ${err.message}`;
      break;
    }
    for (const r of requests) {
      const m = /\/(\d+)\/(\d+)\.m4s$/.exec(r.key);
      if (r.method !== 'PUT' || r.status !== 200 || !m) continue;
      const [run, ts] = [Number(m[1]), Number(m[2])];
      if (!(runs.get(run) >= ts)) runs.set(run, ts);
    }
    // A run rolls over to a new one after a camera-day; the camera time is
    // what all runs recorded together.
    let reached = 0;
    for (const [run, newest] of runs) reached += newest - run + segmentMs;
    if (reached > cameraMs) {
      cameraMs = reached;
      lastProgress = Date.now();
    } else if (Date.now() - lastProgress > Number(opt['stall-seconds']) * 1000) {
      stall = true;
      break;
    }
    while (rows.length < cameraHours && cameraMs >= (rows.length + 1) * hourMs) {
      const proc = sampleProcess(qb.proc.pid);
      const log = qb.log();
      const window = log.slice(logMark);
      logMark = log.length;
      const [topKind, topCount] = mostFrequent(window);
      const manifest = newestManifest(cloud.objects);
      const counts = await counted();
      rows.push({
        hour: rows.length + 1, wall_s: Math.round((Date.now() - t0) / 1000), ...proc,
        log_per_min: window.length / 60, top_per_min: topCount / 60, top_kind: topKind,
        manifest_bytes: manifest?.size ?? 0, uploads: counts.puts, upload_bytes: counts.bytes,
      });
      const r = rows.at(-1);
      if (r.hour === 1 || r.hour % 24 === 0 || r.hour === cameraHours) {
        console.log(`soak: camera-hour ${r.hour} wall ${r.wall_s}s rss ${r.rss_kib} KiB fds ${r.fds} ` +
          `threads ${r.threads} manifest ${r.manifest_bytes} B`);
      }
    }
    await sleep(200);
  }
  const alive = isRunning(qb.proc);
  const wallS = Math.round((Date.now() - t0) / 1000);
  const counts = await counted();
  await stopChild(qb.proc);
  await sleep(300);
  const publishes = ingest.publishes();
  const manifests = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === 'manifest.json') manifests.push(manifestBreaks(p));
    }
  };
  if (fs.existsSync(cloud.objects)) walk(cloud.objects);
  await stopAll();

  // --- table and verdict ---
  const out = [];
  out.push(`Soak: ${(cameraMs / hourMs / 24).toFixed(2)} camera-days (${rows.length} camera-hours ` +
    `sampled) at ${fps} fps, 30 s segments, in ${wallS} s of wall time; ` +
    `${counts.puts} uploads, ${(counts.bytes / 2 ** 20).toFixed(1)} MiB verified; binary ${opt.binary}`);
  out.push('');
  out.push('| camera-hour | wall s | RSS KiB | fds | threads | log lines / camera-min | most frequent / camera-min | newest manifest B |');
  out.push('|---:|---:|---:|---:|---:|---:|---:|---:|');
  const shown = rows.filter((r) => r.hour <= 3 || r.hour % 24 === 0 || r.hour === rows.length ||
    (rows.length <= 48 && r.hour % 6 === 0));
  for (const r of shown) {
    out.push(`| ${r.hour} | ${r.wall_s} | ${r.rss_kib} | ${r.fds} | ${r.threads} | ` +
      `${r.log_per_min.toFixed(2)} | ${r.top_per_min.toFixed(2)} | ${r.manifest_bytes} |`);
  }
  out.push('');
  const steady = rows.filter((r) => r.hour >= 1);
  const first = steady[0];
  const verdicts = [];
  const check = (name, ok, detail) => verdicts.push({ name, ok, detail });
  check('ran the whole soak', !stall && !interrupted && !peerFailure && rows.length >= cameraHours,
    peerFailure ?? (stall ? `recording made no progress for ${opt['stall-seconds']} s at camera-hour ` +
      `${(cameraMs / hourMs).toFixed(1)}` : `${rows.length} of ${cameraHours} camera-hours`));
  check('process kept running', alive, alive ? 'yes' : 'it ended');
  if (first) {
    const maxRss = Math.max(...steady.map((r) => r.rss_kib));
    check('resident size grows < 1 MiB after the first camera-hour', maxRss - first.rss_kib < rssGrowthKib,
      `${first.rss_kib} KiB at hour 1, max ${maxRss} KiB (+${maxRss - first.rss_kib} KiB)`);
    for (const key of ['fds', 'threads']) {
      const values = steady.map((r) => r[key]);
      const [lo, hi] = [Math.min(...values), Math.max(...values)];
      check(`${key} constant`, hi - lo <= countSpread, `${lo}..${hi}`);
    }
    const maxManifest = Math.max(...rows.map((r) => r.manifest_bytes));
    check('manifests bounded', maxManifest <= manifestBound,
      `newest manifest up to ${maxManifest} B (bound: a camera-day, ${manifestBound} B)`);
    const after = rows.filter((r) => r.hour >= 2);
    const worst = after.reduce((w, r) => (r.top_per_min > (w?.top_per_min ?? -1) ? r : w), null);
    check(`no message more than ${fewPerMinute} times per camera-minute`,
      !worst || worst.top_per_min <= fewPerMinute,
      worst ? `worst ${worst.top_per_min.toFixed(2)}/min at hour ${worst.hour}: "${worst.top_kind}"` :
        'no steady state sampled (under 2 camera-hours)');
  }
  const broken = manifests.filter((m) => m.breaks.length > 0);
  check('segments contiguous in every manifest', manifests.length > 0 && broken.length === 0,
    `${manifests.length} run(s), ${manifests.reduce((n, m) => n + m.listed, 0)} segments listed` +
    (broken.length ? `; breaks: ${broken.map((m) => `${m.run}: ${m.breaks.slice(0, 3).join(', ')}`).join('; ')}` : ''));
  const days = Math.floor(cameraMs / (24 * hourMs));
  check('one recording run per camera-day', runs.size <= days + 1,
    `${runs.size} run(s) in ${(cameraMs / hourMs / 24).toFixed(2)} camera-days`);
  check('ingest publish never restarted', publishes === 1, `${publishes} publish(es) seen by nginx-rtmp`);
  out.push('| target | met | measured |');
  out.push('|---|---|---|');
  for (const v of verdicts) out.push(`| ${v.name} | ${v.ok ? 'yes' : 'NO'} | ${v.detail} |`);
  const pass = verdicts.every((v) => v.ok);
  out.push('');
  out.push(`verdict: ${pass ? 'PASS' : 'FAIL'}`);
  console.log(out.join('\n'));
  if (opt.report) {
    const full = ['', '| camera-hour | wall s | RSS KiB | fds | threads | log lines / camera-min | most frequent / camera-min | newest manifest B | uploads |',
      '|---:|---:|---:|---:|---:|---:|---:|---:|---:|',
      ...rows.map((r) => `| ${r.hour} | ${r.wall_s} | ${r.rss_kib} | ${r.fds} | ${r.threads} | ` +
        `${r.log_per_min.toFixed(2)} | ${r.top_per_min.toFixed(2)} | ${r.manifest_bytes} | ${r.uploads} |`)];
    fs.writeFileSync(opt.report, `${out.join('\n')}\n\nEvery camera-hour:\n${full.join('\n')}\n`);
  }
  if (!opt.keep && !opt.work) fs.rmSync(work, { recursive: true, force: true });
  return pass ? 0 : 1;
}

main().then((code) => process.exit(code), async (err) => {
  console.error(`soak: ${err.stack ?? err}`);
  await stopAll();
  process.exit(2);
});
