// A run's segments on the wall clock, from its manifest: where each one starts (its
// timestamp), how long it lasts, and where the run has gaps (segments that were never
// stored).
//
// The manifest lists only start times. Segments follow each other without a break, so a
// segment lasts until the next one starts, unless segments between them are missing.
// A segment is cut at the first key frame one period after it began, so it lasts at least
// the period and less than the period plus one group of pictures; missing segments make
// the distance to the next one at least twice the period. A distance well over the
// run's usual one is therefore a gap candidate, and there (and for the last segment,
// which has no successor) the segment's own duration decides: read from its bytes when
// the caller could (`durations`), else estimated from the run's longest ordinary
// distance, which rather overstates it than understates it: a player skips a little
// hole, but two segments that overlap would lose video.

// The lower median: with few distances, a gap must not pass for the usual one.
const median = (sorted) => (sorted.length === 0 ? 0 : sorted[Math.floor((sorted.length - 1) / 2)]);

// A distance above this is a gap candidate.
function candidateThreshold(manifest) {
  const { segments, segmentMs } = manifest;
  const distances = new Float64Array(Math.max(0, segments.length - 1));
  for (let i = 1; i < segments.length; i++) distances[i - 1] = segments[i] - segments[i - 1];
  distances.sort();
  return Math.max(1.5 * segmentMs, 1.25 * median(distances));
}

// The timestamps whose own duration the timeline would like to know: the last segment
// and every one before a gap candidate, at most `limit`, the last segment first.
export function segmentsToMeasure(manifest, limit) {
  const { segments } = manifest;
  if (segments.length === 0) return [];
  const threshold = candidateThreshold(manifest);
  const wanted = [segments[segments.length - 1]];
  for (let i = 0; i + 1 < segments.length && wanted.length < limit; i++) {
    if (segments[i + 1] - segments[i] > threshold) wanted.push(segments[i]);
  }
  return wanted;
}

// Whether the run still records: no end time, no later run of the device
// (`nextRunStartMs`, null when there is none), and a manifest rewritten recently. A run
// that ended with its process (a signal, a power cut) never gets an end time; it is taken
// as ended once the device has begun another run or its manifest is older than ten
// minutes (or ten periods).
export function isInProgress(manifest, nowMs, nextRunStartMs = null) {
  if (manifest.endedMs !== null || manifest.updatedMs === null || nextRunStartMs !== null) return false;
  return nowMs - manifest.updatedMs < Math.max(600_000, 10 * manifest.segmentMs);
}

// durations: Map of timestamp → the segment's own duration in ms (see above).
// Returns {segments: [{ts, durationMs, gapBefore}], gaps: [{from_ms, to_ms}],
// start_ms, end_ms}; a run without segments has start_ms = end_ms = its start.
export function runTimeline(manifest, durations = new Map()) {
  const { segments: times, segmentMs } = manifest;
  const threshold = candidateThreshold(manifest);
  // Tolerance between a measured duration and the distance to the next segment: the
  // timestamps are whole milliseconds of the camera's clock.
  const tolerance = Math.max(250, 0.05 * segmentMs);
  let longestOrdinary = 0;
  for (let i = 1; i < times.length; i++) {
    const d = times[i] - times[i - 1];
    if (d <= threshold) longestOrdinary = Math.max(longestOrdinary, d);
  }
  const estimate = longestOrdinary || segmentMs;

  const segments = [];
  const gaps = [];
  let gapBefore = false;
  for (let i = 0; i < times.length; i++) {
    const ts = times[i];
    const measured = durations.get(ts);
    let durationMs;
    let gapAfter = false;
    if (i + 1 < times.length) {
      const distance = times[i + 1] - ts;
      if (distance <= threshold) {
        durationMs = distance;
      } else if (measured !== undefined && distance - measured <= tolerance) {
        durationMs = distance;
      } else {
        durationMs = Math.min(distance, measured ?? estimate);
        gapAfter = durationMs < distance;
      }
    } else {
      durationMs = measured ?? estimate;
    }
    durationMs = Math.max(1, Math.round(durationMs));
    segments.push({ ts, durationMs, gapBefore });
    if (gapAfter) gaps.push({ from_ms: ts + durationMs, to_ms: times[i + 1] });
    gapBefore = gapAfter;
  }
  const last = segments[segments.length - 1];
  return {
    segments,
    gaps,
    start_ms: times.length ? times[0] : manifest.runStartMs,
    end_ms: last ? last.ts + last.durationMs : manifest.runStartMs,
  };
}
