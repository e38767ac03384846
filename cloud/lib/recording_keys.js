// Where a device's recordings lie in the bucket. The presign service hands out these
// keys and the playback service reads them back; the manifest names only the init key,
// so both must agree on the rest:
//   <device>/<run_start_ms>/init.mp4        the run's init segment
//   <device>/<run_start_ms>/<ts>.m4s        one media segment, by its timestamp (ms)
//   <device>/<run_start_ms>/manifest.json   the run's manifest

// Device ids as the token files allow them; they are the first part of every key.
export const DEVICE_ID_RE = /^[A-Za-z0-9._-]{1,64}$/;

export function isDeviceId(text) {
  return typeof text === 'string' && DEVICE_ID_RE.test(text) && text !== '.' && text !== '..';
}

export const runPrefix = (device, runStartMs) => `${device}/${runStartMs}/`;
export const initKey = (device, runStartMs) => `${runPrefix(device, runStartMs)}init.mp4`;
export const segmentKey = (device, runStartMs, ts) => `${runPrefix(device, runStartMs)}${ts}.m4s`;
export const manifestKey = (device, runStartMs) => `${runPrefix(device, runStartMs)}manifest.json`;
