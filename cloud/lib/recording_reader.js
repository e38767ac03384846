// Reads devices, runs, manifests and segment durations back from the bucket, with the
// keys of recording_keys.js. Everything below a device's folder was written by that
// device: names that are not run times are skipped, sizes are bounded, and listings read
// a bounded number of pages, so that what a device stores cannot make a request cost
// more than the bounds allow.
//
// What is made of an object's bytes is kept by its ETag (etag_cache.js): reading it again
// sends If-None-Match and costs no bytes when it is unchanged.
import { GetObjectCommand, ListObjectsV2Command } from '@aws-sdk/client-s3';
import { EtagCache } from './etag_cache.js';
import { initTimescale, leadingBox, segmentTicks } from './fmp4_durations.js';
import { isDeviceId, manifestKey, segmentKey } from './recording_keys.js';
import { MAX_MANIFEST_BYTES, parseRunManifest } from './run_manifest.js';

const MAX_DEVICE_PAGES = 100; // 100 000 devices
// Run folders read per listing: 10 000 names, far more than a camera makes in the
// ranges asked for (a run lasts up to a day).
export const MAX_RUN_PAGES = 10;
const MAX_MOOF_BYTES = 1024 * 1024;
const FIRST_READ_BYTES = 64 * 1024;
const DAY_MS = 86_400_000;
const MAX_TIMESTAMP_MS = 253402300799999;

export class NotFoundError extends Error {}
// A manifest that is there but not one a camera writes.
export class BadManifestError extends Error {}

const statusOf = (err) => err?.$metadata?.httpStatusCode;
const isMissing = (err) => err?.name === 'NoSuchKey' || err?.name === 'NotFound' || statusOf(err) === 404;
const isNotModified = (err) => err?.name === 'NotModified' || statusOf(err) === 304;

// Runs `fn` over `items` with at most `limit` at a time; results in order.
export async function mapLimited(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  async function worker() {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(items[i], i);
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

const digits = (n) => String(n).length;

// options: client (an S3 client: send(ListObjectsV2Command | GetObjectCommand)), bucket,
// concurrency (reads at once within one request), cache (EtagCache), now (() => Date).
export function createRecordingReader({ client, bucket, concurrency = 16, cache = new EtagCache(), now = () => new Date() }) {
  // The names one level below `prefix` ("<prefix><name>/"), at most `maxPages` pages.
  async function folders(prefix, maxPages) {
    const names = [];
    let token;
    for (let page = 0; page < maxPages; page++) {
      const res = await client.send(new ListObjectsV2Command({
        Bucket: bucket, Prefix: prefix, Delimiter: '/', ContinuationToken: token,
      }));
      for (const p of res.CommonPrefixes ?? []) names.push(p.Prefix.slice(prefix.length, -1));
      if (!res.IsTruncated) break;
      token = res.NextContinuationToken;
    }
    return names;
  }

  // The device's run folders named lo…hi, ascending, in listings that begin at lo (keys
  // are listed in byte order, which for names of one length is their numeric order):
  // {starts, next (the first run after hi, of hi's length, or null), truncated (the
  // pages ran out first), pages}. `budget` ({pages}) is what the request may still list.
  async function runFolders(device, lo, hi, budget) {
    const prefix = `${device}/`;
    const starts = [];
    let next = null;
    let truncated = false;
    for (let len = digits(lo); len <= digits(hi) && !truncated; len++) {
      const from = Math.max(lo, len === 1 ? 0 : 10 ** (len - 1));
      const to = Math.min(hi, 10 ** len - 1);
      const toText = String(to);
      let token;
      let done = false;
      while (!done) {
        if (budget.pages <= 0) {
          truncated = true;
          break;
        }
        budget.pages--;
        const res = await client.send(new ListObjectsV2Command({
          Bucket: bucket, Prefix: prefix, Delimiter: '/', ContinuationToken: token,
          ...(token ? {} : { StartAfter: `${prefix}${from}` }),
        }));
        for (const p of res.CommonPrefixes ?? []) {
          const name = p.Prefix.slice(prefix.length, -1);
          // Past every name of this length up to `to`: what follows sorts after it.
          if (name.slice(0, len) > toText) {
            if (name.length === len && /^\d+$/.test(name) && len === digits(hi)) next = Number(name);
            done = true;
            break;
          }
          if (name.length !== len || !/^\d+$/.test(name)) continue;
          const start = Number(name);
          if (start >= from && start <= to) starts.push(start);
        }
        if (!res.IsTruncated) break;
        token = res.NextContinuationToken;
      }
    }
    return { starts, next, truncated };
  }

  // GETs `key` (a byte range of it), sending the cached ETag; resolves with
  // {cached: entry} when unchanged, else {bytes, etag, storedAtMs}.
  async function readFresh(key, range) {
    const entry = cache.get(key);
    let res;
    try {
      res = await client.send(new GetObjectCommand({
        Bucket: bucket, Key: key, Range: range, ...(entry ? { IfNoneMatch: entry.etag } : {}),
      }));
    } catch (err) {
      if (entry && isNotModified(err)) return { cached: entry };
      if (isMissing(err)) {
        cache.delete(key);
        throw new NotFoundError(key);
      }
      throw err;
    }
    const bytes = Buffer.from(await res.Body.transformToByteArray());
    return { bytes, etag: res.ETag, storedAtMs: res.LastModified ? new Date(res.LastModified).getTime() : null };
  }

  // The value made of `key`'s leading bytes by `make(bytes, storedAtMs)`, through the cache.
  async function derived(key, range, make, weightOf = () => 1) {
    const got = await readFresh(key, range);
    if (got.cached) return { value: got.cached.value, bytesRead: 0 };
    const value = make(got.bytes, got.storedAtMs);
    cache.set(key, got.etag, value, weightOf(value));
    return { value, bytesRead: got.bytes.length };
  }

  async function read(key, range) {
    try {
      return Buffer.from(await (await client.send(new GetObjectCommand({ Bucket: bucket, Key: key, Range: range })))
        .Body.transformToByteArray());
    } catch (err) {
      if (isMissing(err)) throw new NotFoundError(key);
      throw err;
    }
  }

  return {
    async devices() {
      return (await folders('', MAX_DEVICE_PAGES)).filter(isDeviceId).sort();
    },

    runFolders(device, lo, hi, budget = { pages: MAX_RUN_PAGES }) {
      return runFolders(device, Math.max(0, lo), Math.min(MAX_TIMESTAMP_MS, hi), budget);
    },

    // The device's newest `count` runs (ascending): looked for in windows of the times
    // now written with as many digits as now (until the year 2286), reaching back from
    // now, each listed from its start; then, when they hold fewer, in the whole folder
    // (read in key order, within the budget): {starts, truncated}.
    async newestRuns(device, count, budget = { pages: MAX_RUN_PAGES }) {
      const nowMs = now().getTime();
      let hi = 10 ** digits(nowMs) - 1;
      let found = [];
      let truncated = false;
      for (const back of [2 * DAY_MS, 30 * DAY_MS, 365 * DAY_MS]) {
        const lo = Math.max(10 ** (digits(nowMs) - 1), nowMs - back);
        if (lo > hi) break;
        const window = await runFolders(device, lo, hi, budget);
        found = [...window.starts, ...found];
        truncated ||= window.truncated;
        if (found.length >= count || truncated) break;
        hi = lo - 1;
      }
      if (found.length < count && !truncated && budget.pages > 0) {
        const seen = new Set(found);
        const all = [];
        let token;
        do {
          budget.pages--;
          const res = await client.send(new ListObjectsV2Command({
            Bucket: bucket, Prefix: `${device}/`, Delimiter: '/', ContinuationToken: token,
          }));
          for (const p of res.CommonPrefixes ?? []) all.push(p.Prefix.slice(device.length + 1, -1));
          token = res.IsTruncated ? res.NextContinuationToken : undefined;
        } while (token && budget.pages > 0);
        truncated = token !== undefined;
        found = all.filter((name) => /^\d{1,15}$/.test(name) && Number(name) <= MAX_TIMESTAMP_MS)
          .map(Number).filter((start) => !seen.has(start)).concat(found).sort((a, b) => a - b);
      }
      return { starts: found.slice(-count), truncated: truncated || found.length > count };
    },

    // Whether the device has a run that began after `run` (of as many digits).
    async laterRun(device, run) {
      const { starts, next } = await runFolders(device, run + 1, Math.max(run + 1, 10 ** digits(run) - 1), { pages: 2 });
      return starts.length > 0 || next !== null;
    },

    // {manifest (parsed, or null when the run has none yet), bytesRead}; a manifest that
    // does not parse throws BadManifestError (also when it comes from the cache).
    async manifest(device, runStartMs) {
      let got;
      try {
        got = await derived(manifestKey(device, runStartMs), `bytes=0-${MAX_MANIFEST_BYTES}`,
          (bytes, storedAtMs) => parseRunManifest(bytes, device, runStartMs, { storedAtMs }),
          (parsed) => 1 + (parsed.manifest?.segments.length ?? 0));
      } catch (err) {
        if (err instanceof NotFoundError) return { manifest: null, bytesRead: 0 };
        throw err;
      }
      if (got.value.error) throw new BadManifestError(`${device}/${runStartMs}: ${got.value.error}`);
      return { manifest: got.value.manifest, bytesRead: got.bytesRead };
    },

    // The time scale of the init segment `key`, or null when it cannot be read.
    async timescale(key) {
      try {
        // An init segment (ftyp, moov) is about a kilobyte.
        return (await derived(key, `bytes=0-${FIRST_READ_BYTES - 1}`, (bytes) => initTimescale(bytes))).value;
      } catch {
        return null;
      }
    },

    // Durations in ms of the given segments, read from their movie fragments: a Map of
    // those that could be read.
    async segmentDurations(manifest, timestamps, timescale) {
      const durations = new Map();
      if (timestamps.length === 0 || !timescale) return durations;
      await mapLimited(timestamps, concurrency, async (ts) => {
        const key = segmentKey(manifest.device, manifest.runStartMs, ts);
        try {
          const { value: ticks } = await derived(key, `bytes=0-${FIRST_READ_BYTES - 1}`, (bytes) => {
            const box = leadingBox(bytes);
            if (!box || box.size > MAX_MOOF_BYTES) return null;
            return box.size > bytes.length ? { more: box.size } : segmentTicks(bytes);
          });
          // A movie fragment longer than the first read: read it whole, once.
          const whole = ticks?.more ? segmentTicks(await read(key, `bytes=0-${ticks.more - 1}`)) : ticks;
          if (whole) durations.set(ts, Math.round((whole * 1000) / timescale));
        } catch {
          // Unreadable: the timeline estimates this one.
        }
      });
      return durations;
    },

    // The object as a stream (for clips): {body, length}; NotFoundError when it is missing.
    async open(key) {
      try {
        const res = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
        return { body: res.Body, length: res.ContentLength ?? null };
      } catch (err) {
        if (isMissing(err)) throw new NotFoundError(key);
        throw err;
      }
    },

    segmentKey: (manifest, ts) => segmentKey(manifest.device, manifest.runStartMs, ts),
  };
}
