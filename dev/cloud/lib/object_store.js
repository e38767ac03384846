// A small S3-compatible object store for development and tests, on node:http.
//
// It answers path-style requests (/<bucket>/<key>) and rejects what S3 would reject:
// every PUT must carry a valid SigV4 pre-signed URL (signature, expiry, signed
// Content-Type); GET and HEAD too, unless unsigned reads are switched on.
//
// Data layout below `dataDir`:
//   objects/<bucket>/<key>      the object's bytes (keys are folder paths)
//   store-meta/<bucket>/<sha256 of key>.json   {"content_type","etag"}
//   tmp/                        uploads in flight; renamed into place when complete
//
// Test and benchmark switches (see setRate, setFailPut and the /_admin/ endpoints):
// a rate limit on upload bodies and PUTs that fail on purpose.
//
// Soak mode (keepSampleEvery > 0): every PUT is verified, read whole and counted, but
// of the media segments (keys ending in .m4s) only the first and then every Nth is
// kept; the rest are answered 200 and discarded, so a month of recording fits on disk.
// Manifests and init segments are always kept.
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { Transform, Writable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { readBody } from '../../../cloud/lib/http_body.js';
import { listenerOf } from '../../../cloud/lib/http_listener.js';
import { keyOfFile, objectFilePath } from './object_keys.js';
import { PresignedUrlVerifier, parseQuery } from './presigned_url_verifier.js';
import { errorXml, listBucketXml } from './s3_xml.js';

const MAX_OBJECT_BYTES = 5 * 1024 ** 3; // S3's limit for a single PUT
const REQUEST_LOG_CAP = 1000;
const ADMIN_BODY_LIMIT = 4096;

// Clients on these addresses may use the /_admin/ endpoints.
export function isLoopbackAddress(address) {
  if (typeof address !== 'string') return false;
  return address === '::1' || /^(::ffff:)?127\.\d+\.\d+\.\d+$/.test(address);
}

class StatusError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// Validates a fail-put rule: {pattern: regex text matched against the key,
// count: PUTs to fail before the rule removes itself (absent/null: all), status}.
export function parseFailPutRule(rule) {
  if (rule === null || typeof rule !== 'object' || Array.isArray(rule)) {
    throw new Error('want an object {"pattern":…,"count":…,"status":…}');
  }
  if (typeof rule.pattern !== 'string') throw new Error('pattern: want a string');
  let regex;
  try {
    regex = new RegExp(rule.pattern);
  } catch {
    throw new Error('pattern: not a valid regular expression');
  }
  const count = rule.count ?? null;
  if (count !== null && !(Number.isSafeInteger(count) && count > 0)) {
    throw new Error('count: want a positive integer or null');
  }
  const status = rule.status ?? 500;
  if (!(Number.isInteger(status) && status >= 201 && status <= 599)) {
    throw new Error('status: want an integer from 201 to 599');
  }
  return { pattern: rule.pattern, regex, remaining: count, status };
}

function parseKeepSampleEvery(value) {
  if (!(Number.isSafeInteger(value) && value >= 0)) {
    throw new Error('keep sample: want a non-negative integer (0 keeps every object)');
  }
  return value;
}

function parseRate(value) {
  if (!(Number.isSafeInteger(value) && value >= 0)) {
    throw new Error('bytes_per_s: want a non-negative integer (0 turns the limit off)');
  }
  return value;
}

// Passes bytes through at no more than `bytesPerS` (0: unlimited), hashing them on the way.
class MeteredStream extends Transform {
  constructor(bytesPerS) {
    super();
    this.bytesPerS = bytesPerS;
    this.bytes = 0;
    this.started = Date.now();
    this.md5 = createHash('md5');
  }
  _transform(chunk, _encoding, done) {
    this.bytes += chunk.length;
    this.md5.update(chunk);
    const wait = this.bytesPerS > 0 ?
      this.started + (this.bytes * 1000) / this.bytesPerS - Date.now() : 0;
    if (wait > 0) setTimeout(() => done(null, chunk), wait);
    else done(null, chunk);
  }
}

// options: dataDir, buckets (names), credentials {accessKeyId, secretAccessKey}, region,
// publicRead (unsigned GET/HEAD allowed), rateBytesPerS, failPut (rule or null),
// now (() => Date, for expiry), log (line => void), keepSampleEvery (soak mode, above).
export function createObjectStore(options) {
  const dataDir = path.resolve(options.dataDir);
  const objectsDir = path.join(dataDir, 'objects');
  const metaDir = path.join(dataDir, 'store-meta');
  const tmpDir = path.join(dataDir, 'tmp');
  const buckets = new Set(options.buckets);
  const publicRead = Boolean(options.publicRead);
  const log = options.log ?? ((line) => console.log(line));
  const verifier = new PresignedUrlVerifier({
    credentials: options.credentials, region: options.region, now: options.now,
  });
  let rateBytesPerS = parseRate(options.rateBytesPerS ?? 0);
  let failPut = options.failPut ? parseFailPutRule(options.failPut) : null;
  const requestLog = [];
  const keepSampleEvery = parseKeepSampleEvery(options.keepSampleEvery ?? 0);
  // What every stored or discarded PUT of 200 added up to (GET /_admin/counts).
  const counts = { puts: 0, bytes: 0, media_puts: 0, kept_puts: 0, discarded_puts: 0 };

  for (const bucket of buckets) {
    fs.mkdirSync(path.join(objectsDir, bucket), { recursive: true });
    fs.mkdirSync(path.join(metaDir, bucket), { recursive: true });
  }
  fs.mkdirSync(tmpDir, { recursive: true });

  const metaFile = (bucket, key) =>
    path.join(metaDir, bucket, `${createHash('sha256').update(key).digest('hex')}.json`);

  async function readMeta(bucket, key) {
    try {
      return JSON.parse(await fsp.readFile(metaFile(bucket, key), 'utf8'));
    } catch {
      return {};
    }
  }

  async function writeFileAtomically(file, data) {
    const tmp = path.join(tmpDir, randomBytes(12).toString('hex'));
    await fsp.writeFile(tmp, data);
    await fsp.rename(tmp, file);
  }

  function takeFailure(key) {
    if (!failPut || !failPut.regex.test(key)) return null;
    const status = failPut.status;
    if (failPut.remaining !== null && --failPut.remaining === 0) failPut = null;
    return status;
  }

  async function putObject(req, res, ctx) {
    const target = objectFilePath(path.join(objectsDir, ctx.bucket), ctx.key);
    if (target.error) {
      throw target.error.includes('too long') ?
        new StatusError(400, 'KeyTooLongError', 'Your key is too long') :
        new StatusError(400, 'InvalidArgument', `This store cannot hold the key: ${target.error}`);
    }
    const lengthHeader = req.headers['content-length'];
    if (lengthHeader === undefined) {
      throw new StatusError(411, 'MissingContentLength',
        'You must provide the Content-Length HTTP header.');
    }
    if (Number(lengthHeader) > MAX_OBJECT_BYTES) {
      throw new StatusError(400, 'EntityTooLarge',
        'Your proposed upload exceeds the maximum allowed size');
    }
    const injected = takeFailure(ctx.key);
    if (injected !== null) {
      req.resume();
      await new Promise((resolve) => req.once('end', resolve).once('close', resolve));
      if (injected >= 400) {
        throw new StatusError(injected, 'InternalError',
          'We encountered an internal error. Please try again.');
      }
      res.writeHead(injected).end();
      return;
    }

    const isMedia = ctx.key.endsWith('.m4s');
    const meter = new MeteredStream(rateBytesPerS);
    if (keepSampleEvery > 0 && isMedia && counts.media_puts % keepSampleEvery !== 0) {
      await pipeline(req, meter, new Writable({ write: (_chunk, _encoding, done) => done() }));
      ctx.bytes = meter.bytes;
      countPut(meter.bytes, isMedia, false);
      res.writeHead(200, { ETag: `"${meter.md5.digest('hex')}"`, 'Content-Length': 0 }).end();
      return;
    }
    const tmp = path.join(tmpDir, randomBytes(12).toString('hex'));
    try {
      await pipeline(req, meter, fs.createWriteStream(tmp, { flags: 'wx' }));
      ctx.bytes = meter.bytes;
      await fsp.mkdir(path.dirname(target.file), { recursive: true });
      await fsp.rename(tmp, target.file);
    } catch (err) {
      await fsp.rm(tmp, { force: true });
      if (['ENOTDIR', 'EEXIST', 'EISDIR', 'ENOTEMPTY'].includes(err.code)) {
        throw new StatusError(409, 'OperationAborted',
          'The key conflicts with an existing object or key prefix in this store.');
      }
      throw err;
    }
    const etag = meter.md5.digest('hex');
    const contentType = req.headers['content-type'] ?? 'binary/octet-stream';
    await writeFileAtomically(metaFile(ctx.bucket, ctx.key),
      JSON.stringify({ content_type: contentType, etag }));
    countPut(meter.bytes, isMedia, true);
    res.writeHead(200, { ETag: `"${etag}"`, 'Content-Length': 0 }).end();
  }

  function countPut(bytes, isMedia, kept) {
    counts.puts++;
    counts.bytes += bytes;
    if (isMedia) counts.media_puts++;
    if (kept) counts.kept_puts++;
    else counts.discarded_puts++;
  }

  async function getObject(req, res, ctx) {
    const target = objectFilePath(path.join(objectsDir, ctx.bucket), ctx.key);
    let stat = null;
    if (!target.error) {
      stat = await fsp.stat(target.file).catch(() => null);
    }
    if (!stat || !stat.isFile()) {
      throw new StatusError(404, 'NoSuchKey', 'The specified key does not exist.');
    }
    const meta = await readMeta(ctx.bucket, ctx.key);
    res.writeHead(200, {
      'Content-Type': meta.content_type ?? 'binary/octet-stream',
      'Content-Length': stat.size,
      'Last-Modified': stat.mtime.toUTCString(),
      ...(meta.etag ? { ETag: `"${meta.etag}"` } : {}),
    });
    ctx.bytes = stat.size;
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    await pipeline(fs.createReadStream(target.file), res);
  }

  async function listObjects(bucket, prefix) {
    const bucketDir = path.join(objectsDir, bucket);
    const found = [];
    async function walk(dir) {
      const entries = await fsp.readdir(dir, { withFileTypes: true }).catch(() => []);
      for (const entry of entries) {
        const file = path.join(dir, entry.name);
        if (entry.isDirectory()) {
          await walk(file);
        } else if (entry.isFile()) {
          const key = keyOfFile(bucketDir, file);
          if (!key.startsWith(prefix)) continue;
          const stat = await fsp.stat(file).catch(() => null);
          if (!stat) continue;
          const meta = await readMeta(bucket, key);
          found.push({ key, size: stat.size, etag: meta.etag ?? '', mtimeMs: stat.mtimeMs });
        }
      }
    }
    await walk(bucketDir);
    return found.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  }

  async function listBucket(req, res, ctx, rawQuery) {
    let prefix = '';
    try {
      for (const [name, value] of parseQuery(rawQuery)) if (name === 'prefix') prefix = value;
    } catch {
      throw new StatusError(400, 'InvalidArgument', 'The query string is not validly encoded.');
    }
    const body = listBucketXml(ctx.bucket, prefix, await listObjects(ctx.bucket, prefix));
    res.writeHead(200, {
      'Content-Type': 'application/xml',
      'Content-Length': Buffer.byteLength(body),
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  async function handleAdmin(req, res, rawPath) {
    const sendJson = (status, value) => {
      const body = JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(body);
    };
    const sendText = (status, text) => {
      res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' }).end(text);
    };
    if (!isLoopbackAddress(req.socket.remoteAddress)) {
      sendText(403, 'admin endpoints answer loopback clients only');
      return;
    }
    const route = `${req.method} ${rawPath}`;
    try {
      switch (route) {
        case 'GET /_admin/state':
          sendJson(200, state());
          return;
        case 'POST /_admin/rate': {
          const body = JSON.parse(await readBody(req, ADMIN_BODY_LIMIT));
          rateBytesPerS = parseRate(body?.bytes_per_s);
          sendJson(200, state());
          return;
        }
        case 'POST /_admin/fail-put':
          failPut = parseFailPutRule(JSON.parse(await readBody(req, ADMIN_BODY_LIMIT)));
          sendJson(200, state());
          return;
        case 'DELETE /_admin/fail-put':
          failPut = null;
          sendJson(200, state());
          return;
        case 'GET /_admin/counts':
          sendJson(200, counts);
          return;
        case 'GET /_admin/requests':
          sendJson(200, requestLog);
          return;
        case 'DELETE /_admin/requests':
          requestLog.length = 0;
          sendJson(200, requestLog);
          return;
        default:
          sendText(404, 'unknown admin endpoint');
      }
    } catch (err) {
      sendText(400, `bad admin request: ${err.message}`);
    }
  }

  function state() {
    return {
      rate_bytes_per_s: rateBytesPerS,
      fail_put: failPut && {
        pattern: failPut.pattern, status: failPut.status, remaining: failPut.remaining,
      },
    };
  }

  async function handle(req, res) {
    const requestId = randomBytes(8).toString('hex').toUpperCase();
    const qIndex = req.url.indexOf('?');
    const rawPath = qIndex < 0 ? req.url : req.url.slice(0, qIndex);
    const rawQuery = qIndex < 0 ? '' : req.url.slice(qIndex + 1);
    const ctx = { bucket: '', key: '', bytes: 0 };
    res.setHeader('x-amz-request-id', requestId);

    if (rawPath.startsWith('/_admin/')) {
      await handleAdmin(req, res, rawPath);
      return;
    }
    try {
      if (!rawPath.startsWith('/')) {
        throw new StatusError(400, 'InvalidURI', 'Could not parse the specified URI.');
      }
      let decoded;
      try {
        decoded = decodeURIComponent(rawPath.slice(1));
      } catch {
        throw new StatusError(400, 'InvalidURI', 'Could not parse the specified URI.');
      }
      const slash = decoded.indexOf('/');
      ctx.bucket = slash < 0 ? decoded : decoded.slice(0, slash);
      ctx.key = slash < 0 ? '' : decoded.slice(slash + 1);

      const isRead = req.method === 'GET' || req.method === 'HEAD';
      if (!isRead && req.method !== 'PUT') {
        throw new StatusError(405, 'MethodNotAllowed',
          'The specified method is not allowed against this resource.');
      }
      if (!buckets.has(ctx.bucket)) {
        throw new StatusError(404, 'NoSuchBucket', 'The specified bucket does not exist');
      }
      if (req.method === 'PUT' && ctx.key === '') {
        throw new StatusError(501, 'NotImplemented', 'This store does not create buckets.');
      }
      const auth = await verifier.verify({
        method: req.method, rawPath, rawQuery, headers: req.headers,
      });
      if (auth.kind === 'error') throw new StatusError(auth.status, auth.code, auth.message);
      if (auth.kind === 'unsigned' && !(isRead && publicRead)) {
        throw new StatusError(403, 'AccessDenied', 'Access Denied');
      }
      if (req.method === 'PUT') await putObject(req, res, ctx);
      else if (ctx.key === '') await listBucket(req, res, ctx, rawQuery);
      else await getObject(req, res, ctx);
    } catch (err) {
      if (res.headersSent) {
        // Mid-answer: most likely the client went away. Nothing more can be said.
        res.destroy();
        return;
      }
      let status = err.status;
      let code = err.code;
      let message = err.message;
      if (!(err instanceof StatusError)) {
        log(`store: ${req.method} ${rawPath} failed: ${err.message}`);
        status = 500;
        code = 'InternalError';
        message = 'We encountered an internal error. Please try again.';
      }
      const body = req.method === 'HEAD' ? '' : errorXml(code, message, rawPath, requestId);
      res.writeHead(status, {
        'Content-Type': 'application/xml',
        'Content-Length': Buffer.byteLength(body),
      }).end(body);
    } finally {
      // Logged once the request is fully handled (a cut-off upload is cleaned up by now).
      // The raw path is percent-encoded as sent and carries no query: safe to log.
      log(`store: ${req.method} ${rawPath} ${res.statusCode}` +
        (req.method === 'PUT' ? ` ${ctx.bytes} bytes` : ''));
      requestLog.push({
        t_ms: Date.now(), method: req.method, bucket: ctx.bucket, key: ctx.key,
        status: res.statusCode, bytes: ctx.bytes,
      });
      if (requestLog.length > REQUEST_LOG_CAP) requestLog.shift();
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      log(`store: unexpected failure: ${err.message}`);
      res.destroy();
    });
  });
  // Throttled uploads of large objects may legitimately take minutes.
  server.requestTimeout = 0;

  return {
    ...listenerOf(server),
    setRate(bytesPerS) { rateBytesPerS = parseRate(bytesPerS); },
    setFailPut(rule) { failPut = rule ? parseFailPutRule(rule) : null; },
    state,
    requests() { return requestLog.slice(); },
    counts() { return { ...counts }; },
    objectsDir,
  };
}
