// The presign request body: {"init_ts":…,"run_start_ms":…,"segment_ts":[…]|null}.
// Timestamps are milliseconds since the Unix epoch. "init_ts" 0 means "no init
// target wanted"; a missing or null "segment_ts" means "no segment targets wanted".
// Members with other names are ignored.

// 9999-12-31T23:59:59.999Z: anything later is not a timestamp a camera sends.
export const MAX_TIMESTAMP_MS = 253402300799999;
export const MAX_SEGMENTS_PER_REQUEST = 256;

function checkTimestamp(value, name) {
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    return `${name}: want an integer (milliseconds since the Unix epoch)`;
  }
  if (value < 0) return `${name}: must not be negative`;
  if (value > MAX_TIMESTAMP_MS) return `${name}: too large for a time in milliseconds`;
  return null;
}

// Returns {request: {initTs, runStartMs, segmentTs: number[] | null}} or {error: text}.
// The error texts are meant for the caller: they name the member, never echo its value.
export function parsePresignRequest(body) {
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch {
    return { error: 'body is not valid JSON' };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { error: 'body must be a JSON object' };
  }
  for (const name of ['init_ts', 'run_start_ms']) {
    if (!Object.hasOwn(value, name)) return { error: `${name}: missing` };
    const problem = checkTimestamp(value[name], name);
    if (problem) return { error: problem };
  }
  let segmentTs = null;
  const segments = value.segment_ts;
  if (segments !== undefined && segments !== null) {
    if (!Array.isArray(segments)) return { error: 'segment_ts: want an array of integers or null' };
    if (segments.length > MAX_SEGMENTS_PER_REQUEST) {
      return { error: `segment_ts: more than ${MAX_SEGMENTS_PER_REQUEST} entries` };
    }
    for (let i = 0; i < segments.length; i++) {
      const problem = checkTimestamp(segments[i], `segment_ts[${i}]`);
      if (problem) return { error: problem };
    }
    segmentTs = segments;
  }
  return { request: { initTs: value.init_ts, runStartMs: value.run_start_ms, segmentTs } };
}
