// A recording run's manifest as the camera writes it:
//   {"codec":"h264","ended_ms":null|ms,"init":"<key>","mac":"…","run_start_ms":ms,
//    "segment_seconds":s,"segments":[ms,…],"updated_ms":ms,"v":1}
// It is written by the device, so it is read as untrusted input: sizes and values are
// bounded, and the init key must lie in the run's own folder.
import { initKey, runPrefix } from './recording_keys.js';

// A run rolls over after 24 h of camera time and a segment lasts at least 2 s: a day at
// the shortest segment length. Its timestamps take about 600 kB as the camera writes them.
export const MAX_SEGMENTS = 43_200;
export const MAX_MANIFEST_BYTES = 1024 * 1024;
const MAX_TIMESTAMP_MS = 253402300799999; // 9999-12-31
// How far ahead of the store's clock a device's "updated_ms" may be believed: a camera's
// clock may run a little ahead, but a manifest dated in the future must not keep its run
// "in progress" for longer than that.
export const MAX_CLOCK_LEAD_MS = 5 * 60 * 1000;

const isTime = (v) => Number.isSafeInteger(v) && v >= 0 && v <= MAX_TIMESTAMP_MS;

// Returns {manifest} (segments ascending, duplicates removed) or {error}.
// `device` and `runStartMs` are where it was found; `storedAtMs` (optional) when the store
// took the object (its Last-Modified), which bounds "updated_ms".
export function parseRunManifest(bytes, device, runStartMs, { storedAtMs = null } = {}) {
  if (bytes.length > MAX_MANIFEST_BYTES) return { error: 'manifest too large' };
  let m;
  try {
    m = JSON.parse(bytes.toString('utf8'));
  } catch {
    return { error: 'manifest is not valid JSON' };
  }
  if (m === null || typeof m !== 'object' || Array.isArray(m)) return { error: 'manifest is not an object' };
  if (m.v !== 1) return { error: 'manifest version is not 1' };
  if (m.run_start_ms !== runStartMs) return { error: 'run_start_ms differs from the folder' };
  if (!(Number.isInteger(m.segment_seconds) && m.segment_seconds >= 1 && m.segment_seconds <= 3600)) {
    return { error: 'segment_seconds out of range' };
  }
  if (!Array.isArray(m.segments)) return { error: 'segments: want a list' };
  if (m.segments.length > MAX_SEGMENTS) return { error: `segments: more than ${MAX_SEGMENTS}` };
  // Ascending as written, unless a drained spool rewrote the list: then sorted, repeats
  // dropped.
  let ascending = true;
  for (let i = 0; i < m.segments.length; i++) {
    if (!isTime(m.segments[i])) return { error: 'segments: want times in ms' };
    if (i > 0 && m.segments[i] <= m.segments[i - 1]) ascending = false;
  }
  if (!(m.ended_ms === null || m.ended_ms === undefined || isTime(m.ended_ms))) return { error: 'ended_ms: want a time' };
  if (!(m.updated_ms === undefined || isTime(m.updated_ms))) return { error: 'updated_ms: want a time' };
  const segments = ascending ? m.segments : [...new Set(m.segments)].sort((a, b) => a - b);
  // Only a key in the run's own folder: a device must not steer reads elsewhere.
  const init = typeof m.init === 'string' && m.init.startsWith(runPrefix(device, runStartMs)) &&
    !m.init.slice(runPrefix(device, runStartMs).length).includes('/') && m.init !== runPrefix(device, runStartMs)
    ? m.init : initKey(device, runStartMs);
  return {
    manifest: {
      device, runStartMs, init, segments,
      segmentMs: m.segment_seconds * 1000,
      endedMs: m.ended_ms ?? null,
      updatedMs: m.updated_ms === undefined || storedAtMs === null ? m.updated_ms ?? null
        : Math.min(m.updated_ms, storedAtMs + MAX_CLOCK_LEAD_MS),
      hasInit: typeof m.init === 'string' && m.init !== '',
    },
  };
}
