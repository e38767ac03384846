// A recording run's manifest as the camera writes it:
//   {"codec":"h264","ended_ms":null|ms,"init":"<key>","mac":"…","run_start_ms":ms,
//    "segment_seconds":s,"segments":[ms,…],"updated_ms":ms,"v":1}
// It is written by the device, so it is read as untrusted input: sizes and values are
// bounded, and the init key must lie in the run's own folder.
import { initKey, runPrefix } from './recording_keys.js';

// 24 h of 1 s segments, with room: a run rolls over after 24 h of camera time.
export const MAX_MANIFEST_BYTES = 4 * 1024 * 1024;
export const MAX_SEGMENTS = 100_000;
const MAX_TIMESTAMP_MS = 253402300799999; // 9999-12-31

const isTime = (v) => Number.isSafeInteger(v) && v >= 0 && v <= MAX_TIMESTAMP_MS;

// Returns {manifest} (segments ascending, duplicates removed) or {error}.
// `device` and `runStartMs` are where it was found.
export function parseRunManifest(bytes, device, runStartMs) {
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
  if (!Array.isArray(m.segments) || m.segments.length > MAX_SEGMENTS) return { error: 'segments: want a list' };
  if (!m.segments.every(isTime)) return { error: 'segments: want times in ms' };
  if (!(m.ended_ms === null || m.ended_ms === undefined || isTime(m.ended_ms))) return { error: 'ended_ms: want a time' };
  if (!(m.updated_ms === undefined || isTime(m.updated_ms))) return { error: 'updated_ms: want a time' };
  // The list is ascending as written; a drained spool may have rewritten it, so sort
  // anyway and drop repeats.
  const segments = [...new Set(m.segments)].sort((a, b) => a - b);
  // Only a key in the run's own folder: a device must not steer reads elsewhere.
  const init = typeof m.init === 'string' && m.init.startsWith(runPrefix(device, runStartMs)) &&
    !m.init.slice(runPrefix(device, runStartMs).length).includes('/') && m.init !== runPrefix(device, runStartMs)
    ? m.init : initKey(device, runStartMs);
  return {
    manifest: {
      device, runStartMs, init, segments,
      segmentMs: m.segment_seconds * 1000,
      endedMs: m.ended_ms ?? null,
      updatedMs: m.updated_ms ?? null,
      hasInit: typeof m.init === 'string' && m.init !== '',
    },
  };
}
