// The presign service: a device POSTs {"init_ts","run_start_ms","segment_ts"} to
//   <service URL>?token=<device token>
// and gets pre-signed PUT URLs for its run's objects:
//   {"bucket":…,
//    "init":{"ts":…,"key":…,"url":…},          only when init_ts is not 0
//    "segments":[{"ts":…,"key":…,"url":…},…],  only when segment_ts is a list; one per entry
//    "manifest":{"key":…,"url":…}}             always
// Object keys: see recording_keys.js (the playback service reads them back). Each URL is bound to its Content-Type
// ("video/mp4" or "application/json"): Content-Type is a signed header.
// GET /healthz answers 200 "ok" (no token: for load balancers).
//
// Log lines never carry a token, a URL or a signature.
import http from 'node:http';
import { makeS3Client } from './cloud_config.js';
import { BodyTooLargeError, readBody } from './http_body.js';
import { listenerOf } from './http_listener.js';
import { parsePresignRequest } from './presign_request.js';
import { initKey, manifestKey, segmentKey } from './recording_keys.js';
import { UrlSigner } from './url_signer.js';

export const MAX_BODY_BYTES = 64 * 1024;
export const MAX_URL_LIFETIME_S = 7 * 24 * 3600; // SigV4's limit for pre-signed URLs

// The token from the query string of a request target, or null.
function tokenOf(target) {
  const q = target.indexOf('?');
  if (q < 0) return null;
  try {
    return new URLSearchParams(target.slice(q + 1)).get('token');
  } catch {
    return null;
  }
}

// options: bucket, region, endpoint (optional: a non-AWS or local store), forcePathStyle,
// credentials (optional: the SDK's default provider chain otherwise), urlLifetimeS,
// tokens (TokenTable), now (() => Date, the signing time), log (line => void).
export function createPresignService(options) {
  const { bucket, tokens } = options;
  const urlLifetimeS = options.urlLifetimeS ?? 900;
  if (!(Number.isInteger(urlLifetimeS) && urlLifetimeS >= 1 &&
        urlLifetimeS <= MAX_URL_LIFETIME_S)) {
    throw new Error(`the URL lifetime must be 1 to ${MAX_URL_LIFETIME_S} seconds`);
  }
  if (typeof bucket !== 'string' || bucket === '') throw new Error('a bucket name is required');
  const now = options.now ?? (() => new Date());
  const log = options.log ?? ((line) => console.log(line));
  // The SDK resolves the credentials (given, or its default chain: profile, instance
  // role) and renews expiring ones; the URLs are signed here (url_signer.js).
  const client = makeS3Client(options);
  const signer = new UrlSigner(options);

  // The signer of the current second (X-Amz-Date has whole seconds) and credentials.
  let current = { second: null, credentials: null, sign: null };
  async function putSigner() {
    const credentials = await client.config.credentials();
    const date = now();
    const second = Math.floor(date.getTime() / 1000);
    if (current.second !== second || current.credentials !== credentials) {
      current = { second, credentials, sign: signer.putSignerFor({ credentials, date, expiresS: urlLifetimeS }) };
    }
    return current.sign;
  }

  // Builds the answer for a validated request, members in contract order.
  async function answer(device, { initTs, runStartMs, segmentTs }) {
    const presignPut = await putSigner();
    const result = { bucket };
    if (initTs !== 0) {
      const key = initKey(device, runStartMs);
      result.init = { ts: initTs, key, url: presignPut(key, 'video/mp4') };
    }
    if (segmentTs !== null) {
      result.segments = segmentTs.map((ts) => {
        const key = segmentKey(device, runStartMs, ts);
        return { ts, key, url: presignPut(key, 'video/mp4') };
      });
    }
    const manifest = manifestKey(device, runStartMs);
    result.manifest = { key: manifest, url: presignPut(manifest, 'application/json') };
    return result;
  }

  async function handle(req, res) {
    const sendText = (status, text, extraHeaders = {}) => {
      res.writeHead(status, {
        'Content-Type': 'text/plain; charset=utf-8',
        'Content-Length': Buffer.byteLength(text),
        ...extraHeaders,
      }).end(text);
    };
    if (req.method === 'GET' && req.url === '/healthz') {
      sendText(200, 'ok\n');
      return;
    }
    if (req.method !== 'POST') {
      log(`presign: 405 ${req.method}`);
      sendText(405, 'use POST', { Allow: 'POST' });
      return;
    }
    const device = tokens.deviceFor(tokenOf(req.url));
    if (device === null) {
      log('presign: 403 unknown or missing token');
      sendText(403, 'unknown or missing token');
      return;
    }
    let body;
    try {
      body = await readBody(req, MAX_BODY_BYTES);
    } catch (err) {
      if (!(err instanceof BodyTooLargeError)) {
        res.destroy();
        return;
      }
      log(`presign: 400 device=${device} ${err.message}`);
      sendText(400, `bad request: ${err.message}`);
      return;
    }
    const parsed = parsePresignRequest(body);
    if (parsed.error) {
      log(`presign: 400 device=${device} ${parsed.error}`);
      sendText(400, `bad request: ${parsed.error}`);
      return;
    }
    const request = parsed.request;
    let json;
    try {
      json = JSON.stringify(await answer(device, request));
    } catch (err) {
      // SDK errors name the failure (credentials, region), not the URL being signed.
      log(`presign: 500 device=${device} signing failed: ${err?.name ?? 'Error'}: ` +
        `${err?.message ?? err}`);
      sendText(500, 'signing failed');
      return;
    }
    log(`presign: 200 device=${device} run_start_ms=${request.runStartMs} ` +
      `init=${request.initTs !== 0} segments=${request.segmentTs?.length ?? 0}`);
    res.writeHead(200, {
      'Content-Type': 'application/json',
      'Content-Length': Buffer.byteLength(json),
    }).end(json);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      log(`presign: unexpected failure: ${err?.message ?? err}`);
      res.destroy();
    });
  });
  server.requestTimeout = 30_000;
  server.headersTimeout = 10_000;
  // Idle connections stay open longer than a load balancer keeps them, so that the
  // balancer closes them, never this side as a request is on its way.
  server.keepAliveTimeout = 65_000;

  return {
    ...listenerOf(server),
    // Signs one URL now; rejects when the credentials or the region cannot be resolved.
    async selfCheck() {
      (await putSigner())('self-check', 'application/json');
    },
  };
}
