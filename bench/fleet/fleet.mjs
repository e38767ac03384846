// A fleet against the cluster of `make cluster`: N simulated cameras that speak the
// presign protocol and PUT init segments, media segments and manifests as the camera
// does, in compressed time, with a few real quillbox processes on the simulated camera
// among them; optionally with failure drills (a gateway, an OSD, a presign instance
// killed and started again). Its last line sums it up:
//   fleet: <cameras> cameras, presign <n> req/s per core p99 <ms> ms, puts <n>/s, errors <n>, audit clean|<n> devices differ
//
// The simulated cameras (camera_sim.mjs) record runs of `--segment-seconds` (camera time)
// segments; camera time runs `speed` times faster than the wall clock, chosen so that the
// fleet cuts `--rate` segments a second in all, and ends at the wall clock's now. Their
// segments are small (`--segment-bytes`): the benchmark measures request rates, not
// bandwidth. Like a camera with its spool on, a simulated camera never gives a segment
// up: a refused or failed request is counted by its kind and tried again (1, 2, 4, 8 s
// later), and at the end each writes its final manifest.
//
// Figures, all from this one run:
//   presign req/s per core: the requests the presign instances answered (their log lines)
//     over the CPU seconds they used (/proc/<pid>/task/*/schedstat), beside the same for
//     Node's bare HTTP server (bare_http.mjs), as many instances behind an HAProxy of the
//     same configuration, sent the same requests at the same moments; and their ratio; p50/p99: the presign latency as the load balancer saw it (HAProxy's total
//     time of each request, from its log), beside what the simulated cameras saw (which
//     also holds the simulator's own delays: it shares the two cores with the cluster);
//   puts/s: PUTs stored through the gateways, over the wall seconds;
//   errors: failed requests by kind (each was tried again);
//   audit: for every device, its manifests list exactly the media segments stored, and
//     name an init segment that is stored; the real cameras lose no segment (no segment
//     dropped in their logs, no hole in their runs);
//   the storm: after the run, every simulated camera asks once more for a segment's URL,
//     `--storm` at a time, as fast as they are answered (a fleet back after an outage),
//     then the same requests to the bare server: the presign service's rate per core
//     and latency at full pace, beside Node's own.
//
//   node bench/fleet/fleet.mjs [--cameras 10000] [--seconds 120] [--drills] [--cluster STATE_FILE] …
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { attachCluster, launchCluster } from '../../dev/cluster/client.js';
import { startHaproxy } from '../../dev/cluster/haproxy.js';
import { repoRoot, startChild, startQuillbox, stopAll, stopChild, waitUntil, lines } from '../../tests/support/harness.mjs';
import { CameraFleet } from './camera_sim.mjs';

const { values: opt } = parseArgs({
  options: {
    cameras: { type: 'string', default: '10000' },
    seconds: { type: 'string', default: '600' },
    rate: { type: 'string', default: '50' },
    storm: { type: 'string', default: '64' },
    'segment-seconds': { type: 'string', default: '30' },
    'segment-bytes': { type: 'string', default: '4096' },
    real: { type: 'string', default: '3' },
    drills: { type: 'boolean', default: false },
    cluster: { type: 'string' },
    binary: { type: 'string', default: path.join(repoRoot, 'build/quillbox') },
    clip: { type: 'string', default: path.join(repoRoot, 'build/sample-clip.h264') },
    work: { type: 'string' },
    keep: { type: 'boolean', default: false },
  },
});
const cameras = Number(opt.cameras);
const seconds = Number(opt.seconds);
const rate = Number(opt.rate);
const segmentS = Number(opt['segment-seconds']);
const realCount = Number(opt.real);
const speed = (rate * segmentS) / cameras;
const work = opt.work ? path.resolve(opt.work) : fs.mkdtempSync(path.join(os.tmpdir(), 'qb-fleet-'));
fs.mkdirSync(work, { recursive: true });
const say = (line) => console.log(`fleet: ${line}`);
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const cleanups = [];
async function finish(code) {
  for (const c of cleanups.reverse()) await c().catch(() => {});
  await stopAll();
  if (!opt.keep && !opt.work) fs.rmSync(work, { recursive: true, force: true });
  process.exit(code);
}
process.once('SIGINT', () => finish(130));
process.once('SIGTERM', () => finish(143));

// The CPU seconds process `pid` has run: the scheduler's own count over its threads
// (/proc/<pid>/task/*/schedstat, ns). The ticks of /proc/<pid>/stat are samples, which
// charge a process woken for a short burst far more than it ran. Null once it is gone.
function cpuSeconds(pid) {
  try {
    let ns = 0;
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    }
    return ns / 1e9;
  } catch {
    return null;
  }
}

// CPU used since the first sample, by group ("osd", "presign", …): each pid's last
// reading minus its first (a process killed in a drill counts up to its last sample).
class CpuMeter {
  constructor() { this.pids = new Map(); }
  sample(group, pid) {
    const s = cpuSeconds(pid);
    if (s === null) return;
    const seen = this.pids.get(pid);
    if (seen) seen.last = s; else this.pids.set(pid, { group, first: s, last: s });
  }
  total(group) {
    return [...this.pids.values()].filter((p) => p.group === group).reduce((sum, p) => sum + p.last - p.first, 0);
  }
  groups() { return [...new Set([...this.pids.values()].map((p) => p.group))]; }
}
// "osd.1" → "osd", "client.rgw.a" → "gateway", "presign-2" → "presign".
const groupOf = (name) => (name.startsWith('client.rgw') ? 'gateway' : name.replace(/[.-][a-z0-9]+$/, ''));

// The presign requests HAProxy logged from `fromMs` to `toMs`: [[end ms, total ms]].
function balancerTimes(logFile, fromMs, toMs) {
  const times = [];
  for (const line of lines(logFile)) {
    const f = line.split(' ');
    if (f[1] !== 'presign' || f.length < 8) continue;
    const at = Number(f[0]) * 1000;
    if (at >= fromMs && at <= toMs) times.push([at, Number(f[6])]);
  }
  return times;
}

const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN);
const fixed = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : '-');

try {
  // ---- the cluster ----------------------------------------------------------------
  let stateFile = opt.cluster;
  if (!stateFile) {
    say(`starting a cluster in ${work}/cluster`);
    const launched = await launchCluster(path.join(work, 'cluster'), ['--devices', String(cameras + realCount)]);
    cleanups.push(async () => {
      launched.proc.kill('SIGTERM');
      await launched.proc.exited;
    });
    stateFile = launched.stateFile;
  }
  const cluster = await attachCluster(stateFile);
  cleanups.push(async () => cluster.close());
  const byDevice = Object.entries(cluster.tokens()).map(([token, device]) => ({ token, device }))
    .sort((a, b) => (a.device < b.device ? -1 : 1));
  if (byDevice.length < cameras + realCount) {
    throw new Error(`the cluster has ${byDevice.length} device tokens, ${cameras + realCount} are needed ` +
      `(make cluster CLUSTER_ARGS="--devices ${cameras + realCount}")`);
  }
  const simulated = byDevice.slice(0, cameras);
  const real = byDevice.slice(cameras, cameras + realCount);
  const presignUrl = cluster.state.presign;

  // ---- the baseline server ----------------------------------------------------------
  // As many bare instances as presign ones, behind HAProxy as they are.
  const presignCount = (await cluster.status()).daemons.filter((d) => /^presign-/.test(d.name)).length;
  const bares = [];
  for (let i = 1; i <= presignCount; i++) {
    const logFile = path.join(work, `bare-${i}.log`);
    const proc = startChild(process.execPath, [path.join(repoRoot, 'bench/fleet/bare_http.mjs')], { logFile });
    const port = Number(await waitUntil(() => lines(logFile).map((l) => /listening on (\d+)/.exec(l)?.[1]).find(Boolean), 10_000));
    bares.push({ name: `bare-${i}`, port, proc });
  }
  const bareFront = await startHaproxy(work, [{ name: 'bare', servers: bares, check: 'GET /healthz' }]);
  cleanups.push(async () => stopChild(bareFront.child));
  const barePort = bareFront.fronts.bare;

  // ---- the real cameras -----------------------------------------------------------
  const reals = [];
  for (const r of real) {
    const dir = path.join(work, r.device);
    const qb = await startQuillbox({
      binary: path.resolve(opt.binary), dir,
      settings: { enabled: true, segment_seconds: 2, presign_url: `${presignUrl}?token=${r.token}` },
      env: {
        VDO_SIM_H264: path.resolve(opt.clip), VDO_SIM_REALTIME: '1', VDO_SIM_FPS: '30',
        QUILLBOX_SPOOL_DIR: path.join(dir, 'spool'), DEVICE_MAC: r.device,
      },
    });
    reals.push({ ...r, qb });
  }
  say(`${cameras} simulated cameras (${segmentS} s segments at ${fixed(speed, 2)}x, ${rate} segments/s), ` +
    `${reals.length} real (2 s segments, real time), ${seconds} s${opt.drills ? ', with drills' : ''}`);

  // ---- measuring ------------------------------------------------------------------
  const cpu = new CpuMeter();
  const logLines = (name) => lines(path.join(path.dirname(stateFile), 'log', `${name}.log`)).filter((l) => l.startsWith('presign: ')).length;
  const presignNames = (await cluster.status()).daemons.map((d) => d.name).filter((n) => /^presign-/.test(n));
  const linesAtStart = new Map(presignNames.map((name) => [name, logLines(name)]));
  const sampleCpu = async () => {
    for (const d of (await cluster.status()).daemons) if (d.alive) cpu.sample(groupOf(d.name), d.pid);
    for (const b of bares) cpu.sample('bare', b.proc.pid);
    cpu.sample('simulator', process.pid);
    for (const r of reals) cpu.sample('real cameras', r.qb.proc.pid);
  };
  await sampleCpu();
  const lag = monitorEventLoopDelay({ resolution: 10 });
  lag.enable();

  const fleet = new CameraFleet({
    cameras: simulated, presignUrl, segmentS, speed, seconds, segmentBytes: Number(opt['segment-bytes']),
    mirror: { host: '127.0.0.1', port: barePort },
  });
  const sampler = setInterval(() => { sampleCpu().catch(() => {}); }, 1000);

  // ---- drills ---------------------------------------------------------------------
  const drills = [];
  const drillPlan = opt.drills ? [
    { what: 'a gateway killed, started again 15 s later', name: 'client.rgw.a', at: 0.15, down: 15 },
    { what: 'an OSD killed, started again 20 s later', name: 'osd.1', at: 0.3, down: 20 },
    { what: 'a presign instance killed, started again 15 s later', name: 'presign-1', at: 0.5, down: 15 },
  ] : [];
  const drillRuns = drillPlan.map((d) => new Promise((resolve) => setTimeout(async () => {
    const killedAt = Date.now();
    await cluster.kill(d.name);
    say(`drill: ${d.name} killed`);
    await new Promise((r) => setTimeout(r, d.down * 1000));
    await cluster.start(d.name);
    const backAt = Date.now();
    say(`drill: ${d.name} back after ${fixed((backAt - killedAt) / 1000)} s`);
    drills.push({ ...d, killedAt, backAt });
    resolve();
  }, d.at * seconds * 1000)));

  const started = Date.now();
  await fleet.run();
  const simEnded = Date.now();
  await Promise.all(drillRuns);
  clearInterval(sampler);
  await sampleCpu();
  // The requests the instances answered over the same time as their CPU.
  const served = presignNames.reduce((sum, name) => sum + logLines(name) - linesAtStart.get(name), 0);
  lag.disable();

  // The storm: presign at full pace, then the bare server the same way.
  const stormCpu = new CpuMeter();
  const stormSample = async () => {
    for (const d of (await cluster.status()).daemons) if (d.alive && /^presign-/.test(d.name)) stormCpu.sample('presign', d.pid);
    for (const b of bares) stormCpu.sample('bare', b.proc.pid);
  };
  await stormSample();
  const stormLines = presignNames.reduce((sum, name) => sum + logLines(name), 0);
  const stormStart = Date.now();
  const storm = await fleet.storm(Number(opt.storm));
  const stormEnd = Date.now();
  await stormSample();
  const stormServed = presignNames.reduce((sum, name) => sum + logLines(name), 0) - stormLines;
  const bareStormStart = Date.now();
  const bareStorm = await fleet.storm(Number(opt.storm), `http://127.0.0.1:${barePort}/presign`);
  const bareStormEnd = Date.now();
  await stormSample();

  // The real cameras end their runs (final manifest), and drain their spools.
  for (const r of reals) {
    await fetch(`${r.qb.api}?action=config`, { method: 'POST', body: '{"enabled":false}' });
  }
  const realRuns = [];
  for (const r of reals) {
    const ended = await waitUntil(async () => {
      const manifests = (await cluster.keys(`${r.device}/`)).filter((k) => k.endsWith('/manifest.json'));
      const docs = await Promise.all(manifests.map((k) => cluster.json(k)));
      return docs.length > 0 && docs.every((m) => m.ended_ms !== null) && docs;
    }, 60_000, 1000);
    const log = r.qb.log();
    realRuns.push({
      ...r, manifests: ended || [], dropped: log.filter((l) => /dropping|\(dropped\)/.test(l)).length,
      troubles: log.filter((l) => /recording: .*( failed| spooled)/.test(l)).length,
    });
    await stopChild(r.qb.proc);
  }

  // ---- figures --------------------------------------------------------------------
  const wallS = (simEnded - started) / 1000;
  const perCore = served / cpu.total('presign');
  const barePerCore = fleet.stats.mirrored / cpu.total('bare');
  const seen = Float64Array.from(fleet.stats.presignLatencies.map((l) => l[1])).sort();
  const balancer = balancerTimes(path.join(path.dirname(stateFile), 'haproxy.log'), started, simEnded);
  const latencies = Float64Array.from(balancer.map((l) => l[1])).sort();
  const p50 = percentile(latencies, 0.5);
  const p99 = percentile(latencies, 0.99);
  const putsPerS = fleet.stats.puts / wallS;
  const errors = Object.values(fleet.stats.errors).reduce((a, b) => a + b, 0);

  // ---- audit ----------------------------------------------------------------------
  say('audit: listing the bucket');
  const runs = new Map(); // "<device>/<run>" → {segments: Set, init: Set, manifest}
  for (const key of await cluster.keys('')) {
    const [device, run, name] = key.split('/');
    const id = `${device}/${run}`;
    if (!runs.has(id)) runs.set(id, { device, segments: new Set(), others: new Set(), manifest: false });
    const r = runs.get(id);
    if (name.endsWith('.m4s')) r.segments.add(Number(name.slice(0, -4)));
    else if (name === 'manifest.json') r.manifest = true;
    else r.others.add(key);
  }
  const differ = new Set();
  const problems = [];
  const ids = [...runs.keys()];
  let next = 0;
  await Promise.all(Array.from({ length: 32 }, async () => {
    while (next < ids.length) {
      const id = ids[next++];
      const r = runs.get(id);
      if (!r.manifest) {
        if (r.segments.size > 0) { differ.add(r.device); problems.push(`${id}: ${r.segments.size} segments, no manifest`); }
        continue;
      }
      const m = await cluster.json(`${id}/manifest.json`);
      const listed = new Set(m.segments);
      const missing = m.segments.filter((ts) => !r.segments.has(ts));
      const unlisted = [...r.segments].filter((ts) => !listed.has(ts));
      const badInit = m.init !== '' && !r.others.has(m.init);
      if (missing.length || unlisted.length || badInit || m.ended_ms === null) {
        differ.add(r.device);
        problems.push(`${id}: ${missing.length} listed but not stored, ${unlisted.length} stored but not listed` +
          `${badInit ? ', init not stored' : ''}${m.ended_ms === null ? ', no end' : ''}`);
      }
    }
  }));
  const simulatedWithRuns = new Set([...runs.values()].map((r) => r.device));
  const silent = simulated.filter((c) => !simulatedWithRuns.has(c.device)).length;
  // A real camera's segment lasts from one period (2 s) to a period and a group of
  // pictures; a segment missing between two stored ones leaves two periods or more.
  const realLost = realRuns.map((r) => {
    let holes = 0;
    for (const m of r.manifests) for (let i = 1; i < m.segments.length; i++) if (m.segments[i] - m.segments[i - 1] >= 4000) holes++;
    return { device: r.device, dropped: r.dropped, troubles: r.troubles, holes, segments: r.manifests.reduce((s, m) => s + m.segments.length, 0) };
  });

  // ---- report ---------------------------------------------------------------------
  const window = (from, to) => {
    const l = Float64Array.from(balancer.filter(([t]) => t >= from && t < to).map((x) => x[1])).sort();
    const e = fleet.stats.errorLog.filter(([t]) => t >= from && t < to);
    const kinds = {};
    for (const [, kind] of e) kinds[kind] = (kinds[kind] ?? 0) + 1;
    return { n: l.length, p50: percentile(l, 0.5), p99: percentile(l, 0.99), errors: e.length, kinds };
  };
  console.log('');
  console.log('| figure | value |');
  console.log('|---|---|');
  console.log(`| cameras | ${cameras} simulated (${segmentS} s segments of ${opt['segment-bytes']} B, ${fixed(speed, 2)}x real time), ${reals.length} real (2 s segments, real time) |`);
  console.log(`| wall time | ${fixed(wallS)} s (camera time ${fixed(wallS * speed / 60)} min) |`);
  console.log(`| presign requests | ${served} answered by the instances (${fleet.stats.presigns} from the simulated cameras), ${fixed(served / wallS)}/s |`);
  console.log(`| presign CPU | ${fixed(cpu.total('presign'), 2)} s: ${fixed(perCore, 0)} req/s per core |`);
  console.log(`| bare Node http, same requests | ${fleet.stats.mirrored} requests, ${fixed(cpu.total('bare'), 2)} CPU s: ${fixed(barePerCore, 0)} req/s per core |`);
  console.log(`| presign / bare | ${fixed(perCore / barePerCore, 2)} |`);
  console.log(`| presign latency, load balancer's view | ${latencies.length} requests: p50 ${fixed(p50)} ms, p99 ${fixed(p99)} ms |`);
  console.log(`| presign latency, cameras' view | p50 ${fixed(percentile(seen, 0.5))} ms, p99 ${fixed(percentile(seen, 0.99))} ms |`);
  console.log(`| simulator | event-loop delay p99 ${fixed(lag.percentile(99) / 1e6)} ms |`);
  console.log(`| CPU seconds (machine: ${os.cpus().length} cores, load average ${os.loadavg().map((l) => fixed(l)).join(' ')}) | ` +
    `${cpu.groups().map((g) => `${g} ${fixed(cpu.total(g))}`).join(', ')} |`);
  console.log(`| PUTs stored | ${fleet.stats.puts} (${fleet.stats.segments} segments, ${fleet.stats.inits} inits, ${fleet.stats.manifests} manifests): ${fixed(putsPerS)}/s |`);
  console.log(`| errors (each tried again) | ${errors}${errors ? `: ${Object.entries(fleet.stats.errors).map(([k, v]) => `${k} ${v}`).join(', ')}` : ''} |`);
  console.log(`| unfinished at the end | ${fleet.stats.unfinished} camera(s) |`);
  for (const r of realLost) {
    console.log(`| real camera ${r.device} | ${r.segments} segments stored, ${r.dropped} dropped, ${r.holes} holes; ` +
      `${r.troubles} failed or spooled upload(s) logged |`);
  }
  console.log(`| audit | ${runs.size} runs of ${simulatedWithRuns.size} devices; ${differ.size} devices differ; ${silent} simulated cameras stored nothing |`);
  for (const p of problems.slice(0, 10)) console.log(`|   | ${p} |`);
  const stormTimes = Float64Array.from(balancerTimes(path.join(path.dirname(stateFile), 'haproxy.log'), stormStart, stormEnd).map((l) => l[1])).sort();
  const stormPerCore = stormServed / stormCpu.total('presign');
  const bareStormPerCore = bareStorm.answered / stormCpu.total('bare');
  console.log(`| storm: ${cameras} requests, ${opt.storm} at a time | presign ${storm.answered} answered in ${fixed((stormEnd - stormStart) / 1000)} s, ` +
    `${fixed(stormCpu.total('presign'), 2)} CPU s: ${fixed(stormPerCore, 0)} req/s per core, load balancer's p50 ${fixed(percentile(stormTimes, 0.5))} ms ` +
    `p99 ${fixed(percentile(stormTimes, 0.99))} ms; bare ${bareStorm.answered} in ${fixed((bareStormEnd - bareStormStart) / 1000)} s, ` +
    `${fixed(stormCpu.total('bare'), 2)} CPU s: ${fixed(bareStormPerCore, 0)} req/s per core; presign / bare ${fixed(stormPerCore / bareStormPerCore, 2)} |`);
  if (drills.length) {
    const base = window(started, Math.min(...drills.map((d) => d.killedAt)));
    console.log('');
    console.log('| phase | presign requests | p50 ms | p99 ms | errors |');
    console.log('|---|---|---|---|---|');
    console.log(`| before the drills | ${base.n} | ${fixed(base.p50)} | ${fixed(base.p99)} | ${base.errors} |`);
    for (const d of drills.sort((a, b) => a.killedAt - b.killedAt)) {
      const w = window(d.killedAt, d.backAt + 10_000);
      console.log(`| ${d.what} (until 10 s after) | ${w.n} | ${fixed(w.p50)} | ${fixed(w.p99)} | ${w.errors}` +
        `${w.errors ? ` (${Object.entries(w.kinds).map(([k, v]) => `${k} ${v}`).join(', ')})` : ''} |`);
    }
  }
  const realOk = realLost.every((r) => r.dropped === 0 && r.holes === 0 && r.segments > 0);
  const differing = differ.size + realLost.filter((r) => !(r.dropped === 0 && r.holes === 0 && r.segments > 0)).length;
  console.log('');
  console.log(`fleet: ${cameras} cameras, presign ${fixed(perCore, 0)} req/s per core p99 ${fixed(p99)} ms, ` +
    `puts ${fixed(putsPerS, 0)}/s, errors ${errors}, audit ${differing === 0 ? 'clean' : `${differing} devices differ`}`);
  await finish(realOk && differing === 0 ? 0 : 1);
} catch (err) {
  console.error(`fleet: ${err.stack ?? err}`);
  await finish(2);
}
