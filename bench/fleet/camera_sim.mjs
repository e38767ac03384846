// Simulated cameras for the fleet benchmark: each records one run as the camera does,
// in compressed time. The cameras start spread over the first third of the run, and end
// spread over its last third. At the run's start it asks the presign service for the init
// segment's and the manifest's URLs ({"init_ts","run_start_ms","segment_ts":null}) and
// PUTs the init segment; each time a segment is cut (every segment period of camera
// time) it asks for that segment's URL ({"init_ts":0,…,"segment_ts":[ts]}), PUTs it, and
// PUTs the manifest after the first segment and after every fourth one; at the end it
// PUTs the final manifest, with its end time. Each camera does one thing at a time, as
// the camera's uploader does; a refused or failed request is counted by its kind and the
// step is tried again 1, 2, 4, then every 8 s (a camera with its spool on gives no
// segment up), for at most DRAIN_S past the end.
import http from 'node:http';

const DRAIN_S = 90;
const REQUEST_TIMEOUT_MS = 30_000;
const INIT_BYTES = 1024;

// Idle connections are dropped after 20 s, before HAProxy's 30 s would close them under
// a request on its way.
const agent = new http.Agent({ keepAlive: true, maxSockets: 256, timeout: 20_000 });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

class RequestError extends Error {
  constructor(kind) {
    super(kind);
    this.kind = kind;
  }
}

// One HTTP exchange: resolves {status, body}; rejects with RequestError('network') or
// ('timeout').
function exchange(url, { method, headers, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on('error', () => reject(new RequestError('network')));
    });
    req.setTimeout(REQUEST_TIMEOUT_MS, () => req.destroy(new RequestError('timeout')));
    req.on('error', (err) => reject(err instanceof RequestError ? err : new RequestError('network')));
    req.end(body);
  });
}

// The manifest as the camera writes it: compact, keys in ascending order.
function manifestBody({ device, runStartMs, segmentS, segments, endedMs, updatedMs }) {
  return `{"codec":"h264","ended_ms":${endedMs ?? null},"init":"${device}/${runStartMs}/init.mp4",` +
    `"mac":"${device.toLowerCase()}","run_start_ms":${runStartMs},"segment_seconds":${segmentS},` +
    `"segments":[${segments.join(',')}],"updated_ms":${updatedMs},"v":1}`;
}

export class CameraFleet {
  // cameras: [{device, token}]; presignUrl; segmentS (camera time); speed (camera time
  // per wall time); seconds (wall); segmentBytes; mirror ({host, port}: each presign
  // request is also sent there, as the baseline's load).
  constructor({ cameras, presignUrl, segmentS, speed, seconds, segmentBytes, mirror }) {
    Object.assign(this, { cameras, presignUrl, segmentS, speed, seconds });
    this.mirrorUrl = `http://${mirror.host}:${mirror.port}/presign`;
    this.segment = Buffer.alloc(segmentBytes, 0x5a);
    this.init = Buffer.alloc(INIT_BYTES, 0x69);
    this.stats = {
      presigns: 0, mirrored: 0, presignLatencies: [], puts: 0, segments: 0, inits: 0, manifests: 0,
      errors: {}, errorLog: [], unfinished: 0,
    };
  }

  fail(kind) {
    this.stats.errors[kind] = (this.stats.errors[kind] ?? 0) + 1;
    this.stats.errorLog.push([Date.now(), kind]);
  }

  // The camera time now, ms since the Unix epoch: it reaches the wall clock's time of the
  // start when the run ends.
  cameraNow() {
    return Math.round(this.cameraZero + (Date.now() - this.wallZero) * this.speed);
  }

  async presign(token, body) {
    const text = JSON.stringify(body);
    const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) };
    const mirrored = exchange(this.mirrorUrl, { method: 'POST', headers, body: text })
      .then(() => { this.stats.mirrored++; }, () => {});
    const began = performance.now();
    let res;
    try {
      res = await exchange(`${this.presignUrl}?token=${token}`, { method: 'POST', headers, body: text });
    } catch (err) {
      throw new RequestError(`presign ${err.kind}`);
    } finally {
      await mirrored;
    }
    this.stats.presigns++;
    this.stats.presignLatencies.push([Date.now(), performance.now() - began]);
    if (res.status !== 200) throw new RequestError(`presign ${res.status}`);
    return JSON.parse(res.body.toString('utf8'));
  }

  async put(url, contentType, body, what) {
    let res;
    try {
      res = await exchange(url, { method: 'PUT', headers: { 'Content-Type': contentType, 'Content-Length': body.length }, body });
    } catch (err) {
      throw new RequestError(`put ${err.kind}`);
    }
    if (res.status !== 200) throw new RequestError(`put ${res.status}`);
    this.stats.puts++;
    this.stats[what]++;
  }

  // Runs `step` until it succeeds; false when the drain time ran out first.
  async retried(step) {
    for (let attempt = 0; ; attempt++) {
      try {
        await step();
        return true;
      } catch (err) {
        if (!(err instanceof RequestError)) throw err;
        this.fail(err.kind);
      }
      if (Date.now() > this.drainEnd) return false;
      await sleep(1000 * Math.min(8, 2 ** attempt));
    }
  }

  async camera({ device, token }, offsetMs) {
    await sleep(offsetMs);
    const wallEnd = this.wallEnd - this.spreadMs + offsetMs;
    const runStartMs = this.cameraNow();
    const periodMs = this.segmentS * 1000;
    let manifestUrl = null;
    const stored = [];
    let lastManifest = -Infinity;
    const writeManifest = (endedMs = null) => this.put(manifestUrl, 'application/json',
      Buffer.from(manifestBody({ device, runStartMs, segmentS: this.segmentS, segments: stored, endedMs, updatedMs: this.cameraNow() })),
      'manifests');

    const initDone = await this.retried(async () => {
      const answer = await this.presign(token, { init_ts: runStartMs, run_start_ms: runStartMs, segment_ts: null });
      manifestUrl = answer.manifest.url;
      await this.put(answer.init.url, 'video/mp4', this.init, 'inits');
    });
    if (!initDone) return false;
    for (let k = 0; ; k++) {
      // Segment k is cut when segment k+1 begins.
      const due = this.wallZero + (runStartMs + (k + 1) * periodMs - this.cameraZero) / this.speed;
      if (due > wallEnd) break;
      await sleep(due - Date.now());
      const ts = runStartMs + k * periodMs;
      const done = await this.retried(async () => {
        const answer = await this.presign(token, { init_ts: 0, run_start_ms: runStartMs, segment_ts: [ts] });
        manifestUrl = answer.manifest.url;
        await this.put(answer.segments[0].url, 'video/mp4', this.segment, 'segments');
      });
      if (!done) return false;
      stored.push(ts);
      if (stored.length === 1 || stored.length - 1 - lastManifest > 3) {
        if (!(await this.retried(() => writeManifest()))) return false;
        lastManifest = stored.length - 1;
      }
    }
    if (stored.length === 0) return true;
    return this.retried(() => writeManifest(this.cameraNow()));
  }

  // Resolves once every camera has written its final manifest (or the drain time ran out).
  async run() {
    this.wallZero = Date.now();
    this.wallEnd = this.wallZero + this.seconds * 1000;
    this.drainEnd = this.wallEnd + DRAIN_S * 1000;
    this.cameraZero = this.wallZero - this.seconds * 1000 * this.speed;
    this.spreadMs = (this.seconds * 1000) / 3;
    const results = await Promise.all(this.cameras.map((c, i) => this.camera(c, (i / this.cameras.length) * this.spreadMs)));
    this.stats.unfinished = results.filter((ok) => !ok).length;
  }

  // Every camera asks once for a segment's URL, `concurrency` at a time, as fast as they
  // are answered (a fleet coming back after an outage); the same requests go to `url`
  // when given (the baseline) instead of the presign service. Resolves with the count
  // answered and the latencies (ms) this side saw.
  async storm(concurrency, url = null) {
    const latencies = [];
    let next = 0;
    const body = (i) => JSON.stringify({ init_ts: 0, run_start_ms: 1700000000000, segment_ts: [1700000000000 + i] });
    await Promise.all(Array.from({ length: concurrency }, async () => {
      while (next < this.cameras.length) {
        const i = next++;
        const text = body(i);
        const began = performance.now();
        try {
          const res = await exchange(url ?? `${this.presignUrl}?token=${this.cameras[i].token}`, {
            method: 'POST', headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) }, body: text,
          });
          if (res.status === 200) latencies.push(performance.now() - began);
        } catch {
          // counted by what is missing from `latencies`
        }
      }
    }));
    return { answered: latencies.length, latencies };
  }
}
