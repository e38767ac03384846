// Reads devices, runs, manifests and segment durations back from the bucket, with the
// keys of recording_keys.js. Everything it reads was written by devices: names that are
// not device ids or run times are skipped, and sizes are bounded.
import { GetObjectCommand, ListObjectsV2Command } from '@aws-sdk/client-s3';
import { initTimescale, leadingBox, segmentTicks } from './fmp4_durations.js';
import { isDeviceId, manifestKey, segmentKey } from './recording_keys.js';
import { MAX_MANIFEST_BYTES, parseRunManifest } from './run_manifest.js';

const MAX_LIST_PAGES = 100; // 100 000 names
const MAX_MOOF_BYTES = 1024 * 1024;
const FIRST_READ_BYTES = 64 * 1024;
const RUN_NAME_RE = /^\d{1,15}$/;

export class NotFoundError extends Error {}
// A manifest that is there but not one a camera writes.
export class BadManifestError extends Error {}

const isMissing = (err) => err?.name === 'NoSuchKey' || err?.name === 'NotFound' ||
  err?.$metadata?.httpStatusCode === 404;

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

export function createRecordingReader({ client, bucket, concurrency = 16 }) {
  // The names one level below `prefix` ("<prefix><name>/").
  async function folders(prefix) {
    const names = [];
    let token;
    for (let page = 0; page < MAX_LIST_PAGES; page++) {
      const res = await client.send(new ListObjectsV2Command({
        Bucket: bucket, Prefix: prefix, Delimiter: '/', ContinuationToken: token,
      }));
      for (const p of res.CommonPrefixes ?? []) names.push(p.Prefix.slice(prefix.length, -1));
      if (!res.IsTruncated) break;
      token = res.NextContinuationToken;
    }
    return names;
  }

  async function read(key, range) {
    let res;
    try {
      res = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key, Range: range }));
    } catch (err) {
      if (isMissing(err)) throw new NotFoundError(key);
      throw err;
    }
    return Buffer.from(await res.Body.transformToByteArray());
  }

  // The first bytes of `key` that hold its leading box whole (bounded), or null.
  async function leading(key, maxBytes) {
    let buf = await read(key, `bytes=0-${FIRST_READ_BYTES - 1}`);
    const box = leadingBox(buf);
    if (!box || box.size > maxBytes) return null;
    if (box.size > buf.length) buf = await read(key, `bytes=0-${box.size - 1}`);
    return buf;
  }

  return {
    async devices() {
      return (await folders('')).filter(isDeviceId).sort();
    },

    // The device's run start times, ascending.
    async runStarts(device) {
      return (await folders(`${device}/`)).filter((n) => RUN_NAME_RE.test(n)).map(Number)
        .filter(Number.isSafeInteger).sort((a, b) => a - b);
    },

    // The parsed manifest, or null when the run has none (yet); a manifest that does not
    // parse throws.
    async manifest(device, runStartMs) {
      let bytes;
      try {
        bytes = await read(manifestKey(device, runStartMs), `bytes=0-${MAX_MANIFEST_BYTES}`);
      } catch (err) {
        if (err instanceof NotFoundError) return null;
        throw err;
      }
      const parsed = parseRunManifest(bytes, device, runStartMs);
      if (parsed.error) throw new BadManifestError(`${device}/${runStartMs}: ${parsed.error}`);
      return parsed.manifest;
    },

    // The time scale of the init segment `key`, or null when it cannot be read.
    async timescale(key) {
      try {
        // An init segment (ftyp, moov) is about a kilobyte.
        return initTimescale(await read(key, `bytes=0-${FIRST_READ_BYTES - 1}`));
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
        try {
          const buf = await leading(segmentKey(manifest.device, manifest.runStartMs, ts), MAX_MOOF_BYTES);
          const ticks = buf && segmentTicks(buf);
          if (ticks) durations.set(ts, Math.round((ticks * 1000) / timescale));
        } catch {
          // Unreadable: the timeline estimates this one.
        }
      });
      return durations;
    },

    // The object's bytes as a stream (for clips); NotFoundError when it is missing.
    async open(key) {
      try {
        return (await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }))).Body;
      } catch (err) {
        if (isMissing(err)) throw new NotFoundError(key);
        throw err;
      }
    },

    segmentKey: (manifest, ts) => segmentKey(manifest.device, manifest.runStartMs, ts),
  };
}
