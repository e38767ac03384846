// Test fixture: an object store and a presign service in this process, on loopback
// ports, with a temporary data folder, captured log lines and injectable clocks.
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createHash, createHmac } from 'node:crypto';
import { SignatureV4 } from '@smithy/signature-v4';
import { createObjectStore } from '../lib/object_store.js';
import { createPresignService } from '../../../cloud/lib/presign_service.js';
import { TokenTable } from '../../../cloud/lib/tokens.js';

// The SDK's notice about future Node.js versions would clutter the test output.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

export const TOKEN = 'tok-0123456789abcdef-SECRET';
export const DEVICE = 'cam-1';
export const BUCKET = 'quillbox';
export const REGION = 'eu-west-1';
export const CREDENTIALS = { accessKeyId: 'AKIDQUILLBOXTEST', secretAccessKey: 'test/secret+key' };

// options: urlLifetimeS, publicRead, storeNow / presignNow (() => Date), keepSampleEvery.
export async function startLocalCloud(t, options = {}) {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'qb-cloud-'));
  const logs = [];
  const waiters = [];
  const log = (line) => {
    logs.push(line);
    for (const w of waiters.splice(0)) {
      if (w.pattern.test(line)) w.resolve(line);
      else waiters.push(w);
    }
  };
  // Resolves with the first log line (past or future) that matches `pattern`.
  const waitForLog = (pattern) => {
    const seen = logs.find((l) => pattern.test(l));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => waiters.push({ pattern, resolve }));
  };
  const store = createObjectStore({
    dataDir: dir, buckets: [BUCKET], credentials: CREDENTIALS, region: REGION,
    publicRead: options.publicRead ?? false, log, now: options.storeNow,
    keepSampleEvery: options.keepSampleEvery,
  });
  const storePort = await store.listen(0, '127.0.0.1');
  const presign = createPresignService({
    bucket: BUCKET, region: REGION, endpoint: `http://127.0.0.1:${storePort}`,
    forcePathStyle: true, credentials: CREDENTIALS, urlLifetimeS: options.urlLifetimeS ?? 900,
    tokens: new TokenTable({ [TOKEN]: DEVICE }), log, now: options.presignNow,
  });
  const presignPort = await presign.listen(0, '127.0.0.1');
  t.after(async () => {
    await Promise.all([store.close(), presign.close()]);
    await fsp.rm(dir, { recursive: true, force: true });
  });
  const presignBase = `http://127.0.0.1:${presignPort}/presign`;
  return {
    dir, logs, waitForLog, store, presign, storePort,
    storeUrl: `http://127.0.0.1:${storePort}`,
    presignBase,
    presignUrl: `${presignBase}?token=${TOKEN}`,
  };
}

// POSTs a presign request body (object or raw text) and returns {status, text, json}.
export async function postPresign(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, text, json };
}

// One HTTP exchange with the request target sent exactly as given (no URL
// normalisation, unlike fetch). Resolves {status, headers, body: Buffer}.
export function rawRequest({ port, method, target, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path: target,
      headers: { ...(body !== undefined ? { 'Content-Length': body.length } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks),
      }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

class Sha256 {
  constructor(secret) {
    this.h = secret === undefined ? createHash('sha256') : createHmac('sha256', secret);
  }
  update(d) { this.h.update(d); }
  async digest() { return new Uint8Array(this.h.digest()); }
}

// Pre-signs an arbitrary path (already percent-encoded as it goes on the wire) with the
// SDK's signer, for requests the S3 client would never build (odd keys, other methods).
// Returns the request target (path + query).
export async function presignTarget({ port, method, path: rawPath, contentType,
  expiresIn = 900, date = new Date(), credentials = CREDENTIALS }) {
  const signer = new SignatureV4({
    service: 's3', region: REGION, credentials, sha256: Sha256, uriEscapePath: false,
  });
  const headers = { host: `127.0.0.1:${port}`, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' };
  if (contentType) headers['content-type'] = contentType;
  const signed = await signer.presign(
    { method, protocol: 'http:', hostname: '127.0.0.1', port, path: rawPath, query: {}, headers },
    { expiresIn, signingDate: date, signableHeaders: new Set(['content-type']) });
  const query = Object.entries(signed.query)
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
  return `${rawPath}?${query}`;
}
