// The playback service: recordings in the bucket as an operator watches them.
//
//   GET /                                            the viewer page (and its files)
//   GET /api/devices                                 {"devices":[id,…]}
//   GET /api/devices/<id>/runs[?from=ms&to=ms]       {"device","runs":[…]} (runs overlapping the range)
//   GET /api/devices/<id>/runs/<run>/playlist.m3u8   the run as an HLS playlist
//   GET /api/devices/<id>/runs/<run>/clip.mp4?from=ms&to=ms
//                                                    one MP4 file: init + the segments covering the range
//
// Every route needs an operator's token, as "Authorization: Bearer <token>" or as the
// password of HTTP basic authentication (any user name), so that a browser asks for it.
// Device tokens are another table and open nothing here.
//
// It keeps no state between requests: everything comes from the bucket on each request,
// so any number of replicas can serve behind a load balancer. Segment and init URIs in
// playlists are pre-signed GETs that live `urlLifetimeS`, so a private bucket plays.
//
// Log lines name the route, the operator and the status, never a token, a query string
// or a signed URL.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { mediaPlaylist } from './hls_playlist.js';
import { listenerOf } from './http_listener.js';
import { initKey, isDeviceId } from './recording_keys.js';
import { BadManifestError, createRecordingReader, mapLimited, NotFoundError } from './recording_reader.js';
import { isInProgress, runTimeline, segmentsToMeasure } from './run_timeline.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const MAX_TIMESTAMP_MS = 253402300799999;
export const MAX_CLIP_MS = 6 * 3600 * 1000;
export const MAX_RANGE_MS = 62 * 24 * 3600 * 1000;
// Runs listed without a range: the newest ones.
export const MAX_RUNS_UNRANGED = 400;
// A run rolls over after 24 h of camera time; one that began this long before a range
// may still reach into it.
const RUN_REACH_MS = 48 * 3600 * 1000;
const MEASURED_SEGMENTS = 32;

// Resolves once `res` takes more bytes, or is closed.
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The operator's token from an Authorization header, or null.
function tokenOf(header) {
  if (typeof header !== 'string') return null;
  const bearer = /^Bearer +(\S+)$/i.exec(header);
  if (bearer) return bearer[1];
  const basic = /^Basic +([A-Za-z0-9+/=]+)$/i.exec(header);
  if (!basic) return null;
  const text = Buffer.from(basic[1], 'base64').toString('utf8');
  const colon = text.indexOf(':');
  return colon < 0 ? null : text.slice(colon + 1);
}

function timeParam(query, name, { required }) {
  const text = query.get(name);
  if (text === null || text === '') {
    if (required) throw new HttpError(400, `${name}: missing (milliseconds since the Unix epoch)`);
    return null;
  }
  if (!/^\d{1,15}$/.test(text) || Number(text) > MAX_TIMESTAMP_MS) {
    throw new HttpError(400, `${name}: want milliseconds since the Unix epoch`);
  }
  return Number(text);
}

function runSummary(manifest, nowMs, nextRunStartMs) {
  const t = runTimeline(manifest);
  return {
    run_start_ms: manifest.runStartMs,
    start_ms: t.start_ms,
    end_ms: t.end_ms,
    ended_ms: manifest.endedMs,
    in_progress: isInProgress(manifest, nowMs, nextRunStartMs),
    segment_count: manifest.segments.length,
    segment_seconds: manifest.segmentMs / 1000,
    gaps: t.gaps,
  };
}

// options: client (S3Client), bucket, signer (GetUrlSigner), credentials (async () =>
// {accessKeyId, secretAccessKey, sessionToken?}), operators (TokenTable), urlLifetimeS,
// now (() => Date), log (line => void).
export function createPlaybackService(options) {
  const { bucket, signer, operators } = options;
  const urlLifetimeS = options.urlLifetimeS ?? 900;
  if (!(Number.isInteger(urlLifetimeS) && urlLifetimeS >= 60 && urlLifetimeS <= 7 * 24 * 3600)) {
    throw new Error('the playback URL lifetime must be 60 to 604800 seconds');
  }
  const now = options.now ?? (() => new Date());
  const log = options.log ?? ((line) => console.log(line));
  const reader = createRecordingReader({ client: options.client, bucket });
  const hlsJs = createRequire(import.meta.url).resolve('hls.js/dist/hls.min.js');
  const files = {
    '/': { file: path.join(here, '../viewer/index.html'), type: 'text/html; charset=utf-8' },
    '/viewer.js': { file: path.join(here, '../viewer/viewer.js'), type: 'text/javascript; charset=utf-8' },
    '/viewer.css': { file: path.join(here, '../viewer/viewer.css'), type: 'text/css; charset=utf-8' },
    '/hls.min.js': { file: hlsJs, type: 'text/javascript; charset=utf-8' },
  };
  const pageSecurity = {
    'Content-Security-Policy': `default-src 'self'; connect-src 'self' ${signer.origin}; ` +
      `media-src 'self' blob:; worker-src 'self' blob:; img-src 'self' data:; ` +
      `style-src 'self'; frame-ancestors 'none'`,
    'X-Frame-Options': 'DENY',
  };

  async function urlSigner() {
    return signer.signerFor({ credentials: await options.credentials(), date: now(), expiresS: urlLifetimeS });
  }

  async function manifestOf(device, run) {
    const manifest = await reader.manifest(device, run);
    if (!manifest) throw new HttpError(404, 'no such run (or it has no manifest yet)');
    if (manifest.segments.length === 0) throw new HttpError(404, 'the run has no segments');
    return manifest;
  }

  // The run's manifest and its timeline, with the durations of the last segment and of
  // those before gaps read from the segments themselves. The init segment (for its time
  // scale) is read at once from where it usually lies, beside the manifest.
  async function measuredRun(device, run) {
    const usualInit = initKey(device, run);
    const timescale = reader.timescale(usualInit);
    const manifest = await manifestOf(device, run);
    const durations = await reader.segmentDurations(manifest, segmentsToMeasure(manifest, MEASURED_SEGMENTS),
      manifest.init === usualInit ? await timescale : await reader.timescale(manifest.init));
    return { manifest, timeline: runTimeline(manifest, durations) };
  }

  async function listRuns(device, query) {
    const from = timeParam(query, 'from', { required: false });
    const to = timeParam(query, 'to', { required: false });
    if ((from === null) !== (to === null)) throw new HttpError(400, 'give both from and to, or neither');
    if (from !== null && !(to > from && to - from <= MAX_RANGE_MS)) {
      throw new HttpError(400, `want from < to, at most ${MAX_RANGE_MS / 86400000} days apart`);
    }
    const all = await reader.runStarts(device);
    const next = new Map(all.map((s, i) => [s, all[i + 1] ?? null]));
    let starts = all;
    let truncated = false;
    if (from !== null) {
      starts = starts.filter((s) => s < to && s >= from - RUN_REACH_MS);
    } else if (starts.length > MAX_RUNS_UNRANGED) {
      starts = starts.slice(-MAX_RUNS_UNRANGED);
      truncated = true;
    }
    const nowMs = now().getTime();
    const runs = (await mapLimited(starts, 16, async (s) => {
      try {
        const manifest = await reader.manifest(device, s);
        return manifest && manifest.segments.length > 0 ? runSummary(manifest, nowMs, next.get(s)) : null;
      } catch (err) {
        log(`playback: skipping ${device}/${s}: ${err.message}`);
        return null;
      }
    })).filter((r) => r !== null && (from === null || (r.end_ms > from && r.start_ms < to)));
    return { device, runs, ...(truncated ? { truncated: true } : {}) };
  }

  async function playlist(device, run) {
    const [{ manifest, timeline }, sign] = await Promise.all([measuredRun(device, run), urlSigner()]);
    let inProgress = isInProgress(manifest, now().getTime());
    if (inProgress) {
      // Unless the device has begun another run since.
      inProgress = !(await reader.runStarts(device)).some((s) => s > run);
    }
    return mediaPlaylist({
      timeline,
      inProgress,
      initUri: sign(manifest.init),
      segmentUri: (ts) => sign(reader.segmentKey(manifest, ts)),
    });
  }

  async function clip(res, device, run, query) {
    const from = timeParam(query, 'from', { required: true });
    const to = timeParam(query, 'to', { required: true });
    if (!(to > from && to - from <= MAX_CLIP_MS)) {
      throw new HttpError(400, `want from < to, at most ${MAX_CLIP_MS / 3600000} hours apart`);
    }
    const { manifest, timeline } = await measuredRun(device, run);
    const covering = timeline.segments.filter((s) => s.ts < to && s.ts + s.durationMs > from);
    if (covering.length === 0) throw new HttpError(404, 'the run has no recording in that range');
    const keys = [manifest.init, ...covering.map((s) => reader.segmentKey(manifest, s.ts))];
    // The first object decides between an error answer and the file.
    let body = await reader.open(keys[0]);
    const stamp = new Date(covering[0].ts).toISOString().replace(/[:.]/g, '-');
    res.writeHead(200, {
      'Content-Type': 'video/mp4',
      'Content-Disposition': `attachment; filename="${device}_${stamp}.mp4"`,
      'Cache-Control': 'no-store',
      'X-Clip-Start-Ms': String(covering[0].ts),
      'X-Clip-End-Ms': String(covering[covering.length - 1].ts + covering[covering.length - 1].durationMs),
    });
    // Once the answer has begun, a failure can only cut it short: the connection is torn
    // down without the final chunk, so the client sees an incomplete file, never a short one
    // that looks whole.
    for (let i = 0; ; i++) {
      for await (const chunk of body) {
        if (res.destroyed) throw new Error('the client went away');
        if (!res.write(chunk)) await drained(res);
      }
      if (i + 1 === keys.length) break;
      body = await reader.open(keys[i + 1]);
    }
    res.end();
    return covering.length;
  }

  async function route(res, url) {
    const p = url.pathname;
    const file = files[p];
    if (file) {
      const bytes = await fs.promises.readFile(file.file);
      res.writeHead(200, {
        'Content-Type': file.type, 'Content-Length': bytes.length, 'Cache-Control': 'no-cache',
        ...(p === '/' ? pageSecurity : {}),
      }).end(bytes);
      return 'file';
    }
    if (p === '/api/devices') return json(res, { devices: await reader.devices() });
    const m = /^\/api\/devices\/([^/]+)\/runs(?:\/([^/]+)\/(playlist\.m3u8|clip\.mp4))?$/.exec(p);
    if (!m) throw new HttpError(404, 'not found');
    const device = m[1];
    if (!isDeviceId(device)) throw new HttpError(400, 'not a device id');
    if (!m[2]) return json(res, await listRuns(device, url.searchParams));
    if (!/^\d{1,15}$/.test(m[2])) throw new HttpError(400, 'not a run (its start in ms)');
    const run = Number(m[2]);
    if (m[3] === 'clip.mp4') return `${await clip(res, device, run, url.searchParams)} segments`;
    const text = await playlist(device, run);
    res.writeHead(200, {
      'Content-Type': 'application/vnd.apple.mpegurl',
      'Content-Length': Buffer.byteLength(text),
      'Cache-Control': 'no-store',
    }).end(text);
    return 'playlist';
  }

  function json(res, value) {
    const text = `${JSON.stringify(value)}\n`;
    res.writeHead(200, {
      'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text),
      'Cache-Control': 'no-store',
    }).end(text);
    return 'json';
  }

  async function handle(req, res) {
    const started = Date.now();
    // Only the path reaches the log: a query could hold anything a client put there.
    let url;
    try {
      url = new URL(req.url, 'http://x');
    } catch {
      res.writeHead(400).end();
      return;
    }
    const where = `${req.method} ${url.pathname.slice(0, 200)}`;
    // A path the URL parser had to resolve (dot segments, "%2e%2e") is refused as it
    // came, not answered for where it would lead.
    const plain = req.url.split('?')[0] === url.pathname;
    const operator = operators.deviceFor(tokenOf(req.headers.authorization));
    const headers = { 'X-Content-Type-Options': 'nosniff', 'Referrer-Policy': 'no-referrer' };
    for (const [k, v] of Object.entries(headers)) res.setHeader(k, v);
    const refuse = (status, text, extra = {}) => {
      res.writeHead(status, {
        'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text), ...extra,
      }).end(text);
      log(`playback: ${status} ${where}${operator ? ` operator=${operator}` : ''}`);
    };
    if (operator === null) {
      refuse(401, 'an operator token is needed',
        { 'WWW-Authenticate': 'Basic realm="quillbox recordings", charset="UTF-8"' });
      return;
    }
    if (req.method !== 'GET') {
      refuse(405, 'use GET', { Allow: 'GET' });
      return;
    }
    if (!plain) {
      refuse(400, 'the path must not hold dot segments');
      return;
    }
    try {
      const what = await route(res, url);
      if (what !== 'file') log(`playback: 200 ${where} operator=${operator} ${what} ${Date.now() - started} ms`);
    } catch (err) {
      if (res.headersSent) {
        log(`playback: cut short ${where} operator=${operator}: ${err?.name ?? 'Error'}`);
        res.destroy();
      } else if (err instanceof HttpError) {
        refuse(err.status, err.message);
      } else if (err instanceof NotFoundError) {
        refuse(404, 'not found');
      } else if (err instanceof BadManifestError) {
        log(`playback: ${err.message}`);
        refuse(502, 'the run\'s manifest is not valid');
      } else {
        // SDK errors name the failure, not a signed URL.
        log(`playback: store failure on ${where}: ${err?.name ?? 'Error'}: ${String(err?.message ?? err).slice(0, 200)}`);
        refuse(502, 'the store did not answer as expected');
      }
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => res.destroy());
  });
  server.requestTimeout = 60_000;
  server.headersTimeout = 10_000;

  return listenerOf(server);
}
