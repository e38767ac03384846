// What the soak and the fault matrix share: the real quillbox binary, the local cloud
// and the local ingest started as child processes on loopback, and small helpers to
// wait for them and to sample a process from /proc. Every child is remembered and
// StopAll() ends them (the scripts call it on exit and on a signal).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const children = new Set();

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` (sync or async) every `everyMs` until it returns a truthy value, which
// it returns; null after `timeoutMs`.
export async function waitUntil(check, timeoutMs, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) return null;
    await sleep(everyMs);
  }
}

// A loopback port nothing listens on at the moment (the kernel's pick).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts `command` with its standard output and error appended to `logFile`
// (standard output to the descriptor `stdout` instead, when given).
export function startChild(command, args, { env = {}, logFile, stdout }) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(command, args, {
    env: { ...process.env, ...env }, stdio: ['ignore', stdout ?? out, out],
  });
  fs.closeSync(out);
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  return child;
}

export function isRunning(child) {
  return child.exitCode === null && child.signalCode === null;
}

export async function stopChild(child, signal = 'SIGTERM') {
  if (!isRunning(child)) return child.exited;
  child.kill(signal);
  const ended = await Promise.race([child.exited, sleep(5000).then(() => null)]);
  if (ended) return ended;
  child.kill('SIGKILL');
  return child.exited;
}

export async function stopAll() {
  await Promise.all([...children].reverse().map((c) => stopChild(c)));
}

export function lines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '');
  } catch {
    return [];
  }
}

// The local cloud below `dir` (start.js options in `args`). The store's admin switches
// are reached through admin(method, route, body).
export async function startCloud(dir, args = []) {
  fs.mkdirSync(dir, { recursive: true });
  const logFile = `${dir}.log`;
  const proc = startChild('node', [path.join(repoRoot, 'dev/cloud/start.js'), '--data', dir, ...args],
    { logFile });
  const ready = await waitUntil(() => lines(logFile).find((l) => l.startsWith('cloud: ready')) ??
    (isRunning(proc) ? null : 'ended'), 30000);
  if (!ready || ready === 'ended') {
    throw new Error(`the local cloud did not start:\n${lines(logFile).join('\n')}`);
  }
  const field = (name) => new RegExp(` ${name}=(\\S+)`).exec(ready)?.[1];
  const storeUrl = field('store');
  const presignUrl = fs.readFileSync(field('presign_url_file'), 'utf8').trim();
  async function admin(method, route, body) {
    const res = await fetch(`${storeUrl}/_admin/${route}`, {
      method, ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    if (!res.ok) throw new Error(`admin ${method} ${route}: ${res.status} ${await res.text()}`);
    return res.json();
  }
  return { proc, logFile, storeUrl, presignUrl, objects: field('objects'), admin };
}

// The local ingest (dev/ingest's nginx-rtmp configuration) below `dir`, logging at
// level info (one "publish:" line per publish). With record false it keeps nothing; with
// deny true it refuses every publish; with onPublish (a URL) it asks that HTTP answer
// about each publish first (nginx's on_publish: a 2xx takes it, anything else closes the
// connection); port: a given port instead of a free one.
export async function startIngest(dir, { record = true, deny = false, onPublish, port: wanted } = {}) {
  fs.mkdirSync(path.join(dir, 'recordings'), { recursive: true });
  const port = wanted ?? await freePort();
  let conf = fs.readFileSync(path.join(repoRoot, 'dev/ingest/nginx.conf.in'), 'utf8')
    .replaceAll('@DIR@', dir).replaceAll('@PORT@', String(port))
    .replaceAll('@LOG_LEVEL@', 'info');
  if (!record) conf = conf.replace(/record all;/, 'record off;');
  if (deny) conf = conf.replace(/live on;/, 'live on;\n      deny publish all;');
  if (onPublish) conf = conf.replace(/live on;/, `live on;\n      on_publish ${onPublish};`);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const errorLog = path.join(dir, 'error.log');
  const proc = startChild('nginx',
    ['-p', dir, '-e', errorLog, '-c', path.join(dir, 'nginx.conf')], { logFile: `${dir}.out` });
  const up = await waitUntil(() => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(!isRunning(proc) ? 'ended' : false));
  }), 10000);
  if (up !== true) throw new Error(`the ingest did not start:\n${lines(errorLog).join('\n')}`);
  return {
    proc, port, errorLog, url: `rtmp://127.0.0.1:${port}/live2`,
    publishes: () => lines(errorLog).filter((l) => / publish: name=/.test(l)).length,
  };
}

// The quillbox binary with its settings file holding `settings` (and env on top of a
// clean one). Waits for its API to listen. With `stdout` ({ fd, file }) its standard
// output goes to that descriptor, and its log is read from `file` (where the other
// end of it writes) instead of the file that takes its standard error.
// With `prefix` (a command and its arguments, e.g. dev/uplink/uplink.sh run <name>)
// the binary is started through it.
export async function startQuillbox({ binary, dir, settings, env = {}, apiPort, stdout, prefix = [] }) {
  fs.mkdirSync(dir, { recursive: true });
  if (settings !== undefined) {
    fs.writeFileSync(path.join(dir, 'config.json'),
      typeof settings === 'string' ? settings : JSON.stringify(settings, null, 2));
  }
  const port = apiPort ?? await freePort();
  const stderrFile = path.join(dir, 'quillbox.log');
  const logFile = stdout?.file ?? stderrFile;
  const [command, ...args] = [...prefix, binary];
  const proc = startChild(command, args, {
    logFile: stderrFile, stdout: stdout?.fd,
    env: {
      PRESIGN_URL: '', YOUTUBE_STREAM_KEY: '', YOUTUBE_INGEST_URL: '', API_BIND: '',
      QUILLBOX_DATA_DIR: dir, API_PORT: String(port), DEVICE_MAC: '0a1b2c3d4e5f', ...env,
    },
  });
  const api = `http://127.0.0.1:${port}/local/quillbox/api`;
  const qb = {
    proc, port, api, logFile, dir,
    log: () => lines(logFile),
    // The first log line matching `pattern` after line `from`, or null after `ms`.
    waitForLine: (pattern, ms, from = 0) =>
      waitUntil(() => lines(logFile).slice(from).find((l) => pattern.test(l)), ms),
  };
  await qb.waitForLine(/API listening on|API .*fail|cannot/, 10000);
  return qb;
}

// Resident size (KiB), open descriptors and threads of process `pid`; null once it is gone.
export function sampleProcess(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
    return {
      rss_kib: field('VmRSS'),
      fds: fs.readdirSync(`/proc/${pid}/fd`).length,
      threads: field('Threads'),
    };
  } catch {
    return null;
  }
}

// A tiny camera clip for long runs: 64x64, 30 pictures, a key frame every 10, access
// unit delimiters and parameter sets in band like the camera's. Cached at `file`.
export function tinyClip(file) {
  if (fs.existsSync(file) && fs.statSync(file).size > 0) return Promise.resolve(file);
  return new Promise((resolve, reject) => {
    const tmp = `${file}.tmp`;
    const ff = spawn('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc2=size=64x64:rate=30', '-frames:v', '30',
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-profile:v', 'baseline', '-preset', 'veryfast',
      '-threads', '1', '-crf', '45', '-x264-params',
      'keyint=10:min-keyint=10:scenecut=0:bframes=0:repeat-headers=1:aud=1',
      '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', tmp], { stdio: 'inherit' });
    ff.once('exit', (code) => {
      if (code !== 0) return reject(new Error(`ffmpeg could not make ${file}`));
      fs.renameSync(tmp, file);
      resolve(file);
    });
  });
}
