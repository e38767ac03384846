// The playback service: recordings in the bucket as an operator watches them.
//
//   GET /                                            the viewer page (and its files)
//   GET /healthz                                     "ok" (no token: for load balancers)
//   GET /api/devices                                 {"devices":[id,…]}
//   GET /api/devices/<id>/runs?from=ms&to=ms         {"device","runs":[…]} (runs overlapping the range)
//   GET /api/devices/<id>/runs[?limit=n]             the newest n runs
//   GET /api/devices/<id>/runs/<run>/playlist.m3u8   the run as an HLS playlist
//   GET /api/devices/<id>/runs/<run>/clip.mp4?from=ms&to=ms
//                                                    one MP4 file: init + the segments covering the range
//
// Every route needs an operator's token, as "Authorization: Bearer <token>" or as the
// password of HTTP basic authentication (any user name), so that a browser asks for it.
// Device tokens are another table and open nothing here.
//
// It keeps no state between requests: everything comes from the bucket on each request,
// so any number of replicas can serve behind a load balancer (what it made of an object
// is kept by the object's ETag, and used only when the bucket says it is unchanged).
// Segment and init URIs in playlists are pre-signed GETs that live `urlLifetimeS`, so a
// private bucket plays.
//
// What a device stores decides how much work a request is, so every request is bounded:
// a listing reads at most MAX_RUNS_READ manifests and MAX_LISTING_BYTES of them and a few
// pages of run folders (saying "truncated" when it stopped short), lists the first
// MAX_GAPS_LISTED gaps of a run with their count, a manifest holds at most a day of the
// shortest segments, a playlist measures at most MEASURED_SEGMENTS segments, a clip
// reads at most MAX_CLIP_MS of segments and MAX_CLIP_BYTES_PER_S of bytes for each second
// of it; and an operator has at most `operatorConcurrency` API requests in flight.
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
// 20 Mbit/s, and one segment's worth more.
export const MAX_CLIP_BYTES_PER_S = 2_500_000;
const CLIP_BYTES_SLACK = 64 * 1024 * 1024;
export const MAX_RANGE_MS = 62 * 24 * 3600 * 1000;
// Manifests read by one listing; a listing without a range gives the newest runs, up to
// `limit` of them.
export const MAX_RUNS_READ = 100;
// Manifest bytes one listing reads (the cache's unchanged ones cost none); past it the
// listing stops, "truncated".
export const MAX_LISTING_BYTES = 16 * 1024 * 1024;
export const MAX_GAPS_LISTED = 50;
// A run rolls over after 24 h of camera time; one that began this long before a range
// may still reach into it.
const RUN_REACH_MS = 48 * 3600 * 1000;
export const MEASURED_SEGMENTS = 32;
export const OPERATOR_CONCURRENCY = 4;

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

// The run as a listing shows it, but for "in_progress", which depends on the time and
// on the runs after it. Made once per manifest (and kept with it, see summaryOf).
function runSummary(manifest) {
  const t = runTimeline(manifest);
  return {
    run_start_ms: manifest.runStartMs,
    start_ms: t.start_ms,
    end_ms: t.end_ms,
    ended_ms: manifest.endedMs,
    in_progress: false,
    segment_count: manifest.segments.length,
    segment_seconds: manifest.segmentMs / 1000,
    gaps: t.gaps.slice(0, MAX_GAPS_LISTED),
    gap_count: t.gaps.length,
  };
}

// A manifest's summary, made once for each parsed manifest (the reader's cache hands the
// same object back while the manifest is unchanged).
const summaries = new WeakMap();
function summaryOf(manifest) {
  let summary = summaries.get(manifest);
  if (!summary) {
    summary = runSummary(manifest);
    summaries.set(manifest, summary);
  }
  return summary;
}

// options: client (S3Client, or anything with its send() for ListObjectsV2 and GetObject),
// bucket, signer (UrlSigner), credentials (async () => {accessKeyId, secretAccessKey,
// sessionToken?}), operators (TokenTable), urlLifetimeS, operatorConcurrency, now
// (() => Date), log (line => void).
export function createPlaybackService(options) {
  const { bucket, signer, operators } = options;
  const urlLifetimeS = options.urlLifetimeS ?? 900;
  if (!(Number.isInteger(urlLifetimeS) && urlLifetimeS >= 60 && urlLifetimeS <= 7 * 24 * 3600)) {
    throw new Error('the playback URL lifetime must be 60 to 604800 seconds');
  }
  const operatorConcurrency = options.operatorConcurrency ?? OPERATOR_CONCURRENCY;
  const now = options.now ?? (() => new Date());
  const log = options.log ?? ((line) => console.log(line));
  const reader = createRecordingReader({ client: options.client, bucket, now });
  // API requests in flight, by operator.
  const inFlight = new Map();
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
    const { manifest } = await reader.manifest(device, run);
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

  function limitParam(query) {
    const text = query.get('limit');
    if (text === null || text === '') return MAX_RUNS_READ;
    if (!/^\d{1,4}$/.test(text) || Number(text) < 1 || Number(text) > MAX_RUNS_READ) {
      throw new HttpError(400, `limit: want 1 to ${MAX_RUNS_READ}`);
    }
    return Number(text);
  }

  async function listRuns(device, query) {
    const from = timeParam(query, 'from', { required: false });
    const to = timeParam(query, 'to', { required: false });
    if ((from === null) !== (to === null)) throw new HttpError(400, 'give both from and to, or neither');
    if (from !== null && !(to > from && to - from <= MAX_RANGE_MS)) {
      throw new HttpError(400, `want from < to, at most ${MAX_RANGE_MS / 86400000} days apart`);
    }
    const limit = limitParam(query);
    // The run folders: those that may reach into the range, or the newest ones; the
    // newest MAX_RUNS_READ of them are read.
    const listed = from !== null
      ? await reader.runFolders(device, from - RUN_REACH_MS, to - 1)
      : await reader.newestRuns(device, limit);
    let truncated = listed.truncated;
    let starts = listed.starts;
    if (starts.length > limit) {
      starts = starts.slice(-limit);
      truncated = true;
    }
    const next = new Map(starts.map((s, i) => [s, starts[i + 1] ?? listed.next ?? null]));
    const nowMs = now().getTime();
    // Newest first, so that a listing cut short by its byte budget keeps the latest runs.
    let bytes = 0;
    const summaries = await mapLimited([...starts].reverse(), 16, async (s) => {
      if (bytes > MAX_LISTING_BYTES) {
        truncated = true;
        return null;
      }
      try {
        const { manifest, bytesRead } = await reader.manifest(device, s);
        bytes += bytesRead;
        if (!manifest || manifest.segments.length === 0) return null;
        return { ...summaryOf(manifest), in_progress: isInProgress(manifest, nowMs, next.get(s)) };
      } catch (err) {
        log(`playback: skipping ${device}/${s}: ${err.message}`);
        return null;
      }
    });
    const runs = summaries.reverse().filter((r) => r !== null && (from === null || (r.end_ms > from && r.start_ms < to)));
    return { device, runs, ...(truncated ? { truncated: true } : {}) };
  }

  async function playlist(device, run) {
    const [{ manifest, timeline }, sign] = await Promise.all([measuredRun(device, run), urlSigner()]);
    let inProgress = isInProgress(manifest, now().getTime());
    if (inProgress) {
      // Unless the device has begun another run since.
      inProgress = !(await reader.laterRun(device, run));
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
    const covered = covering[covering.length - 1].ts + covering[covering.length - 1].durationMs - covering[0].ts;
    let budget = Math.ceil(covered / 1000) * MAX_CLIP_BYTES_PER_S + CLIP_BYTES_SLACK;
    // The first object decides between an error answer and the file.
    let { body, length } = await reader.open(keys[0]);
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
      if (length !== null && length > budget) {
        body.destroy?.();
        throw new Error('the clip\'s segments are larger than a camera records');
      }
      for await (const chunk of body) {
        if (res.destroyed) throw new Error('the client went away');
        budget -= chunk.length;
        if (budget < 0) {
          body.destroy?.();
          throw new Error('the clip\'s segments are larger than a camera records');
        }
        if (!res.write(chunk)) await drained(res);
      }
      if (i + 1 === keys.length) break;
      ({ body, length } = await reader.open(keys[i + 1]));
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
    if (req.method === 'GET' && req.url === '/healthz') {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': 3 }).end('ok\n');
      return;
    }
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
    const api = url.pathname.startsWith('/api/');
    if (api && (inFlight.get(operator) ?? 0) >= operatorConcurrency) {
      refuse(429, `at most ${operatorConcurrency} requests at once`, { 'Retry-After': '1' });
      return;
    }
    if (api) inFlight.set(operator, (inFlight.get(operator) ?? 0) + 1);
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
    } finally {
      if (api) {
        const left = inFlight.get(operator) - 1;
        if (left === 0) inFlight.delete(operator); else inFlight.set(operator, left);
      }
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => res.destroy());
  });
  server.requestTimeout = 60_000;
  server.headersTimeout = 10_000;
  // Idle connections stay open longer than a load balancer keeps them, so that the
  // balancer closes them, never this side as a request is on its way.
  server.keepAliveTimeout = 65_000;

  return listenerOf(server);
}
