// The recordings viewer: a camera, a day's timeline of its runs with their gaps, and a
// player (hls.js) for a run's playlist, seeking by wall-clock time through the program
// date-times of the playlist. Times are shown in the browser's time zone.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const DAY_MS = 86400000;
  // While a run of the day records, the day is read again: first after REFRESH_MS, then,
  // as long as nothing changed, after twice as long each time, up to MAX_REFRESH_MS; and
  // not while the page is hidden.
  const REFRESH_MS = 10000;
  const MAX_REFRESH_MS = 160000;
  const video = $('video');
  const state = {
    device: null, dayStart: 0, runs: [], truncated: false, zoom: DAY_MS,
    refreshMs: REFRESH_MS, refreshTimer: null, dayText: '',
    current: null, // {run, hls, details}
    clipTouched: false,
  };

  const pad = (n, w = 2) => String(n).padStart(w, '0');
  const clockText = (ms) => {
    const d = new Date(ms);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  };
  const dayText = (ms) => {
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  };
  const dayStartOf = (text) => {
    const [y, m, d] = text.split('-').map(Number);
    return new Date(y, m - 1, d).getTime();
  };
  // The wall-clock time of `timeText` ("HH:MM[:SS]") on the chosen day.
  const timeOnDay = (timeText) => {
    const [h, m, s = 0] = timeText.split(':').map(Number);
    return new Date(new Date(state.dayStart).setHours(h, m, s, 0)).getTime();
  };
  const runPath = (run) => `api/devices/${encodeURIComponent(state.device)}/runs/${run.run_start_ms}`;

  function status(text, error = false) {
    $('status').textContent = text;
    $('status').classList.toggle('error', error);
  }

  async function api(path) {
    const res = await fetch(path, { cache: 'no-store' });
    if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
    return res.json();
  }

  // ---- timeline ---------------------------------------------------------------

  function windowRange() {
    if (state.zoom >= DAY_MS) return [state.dayStart, state.dayStart + DAY_MS];
    const playing = Number($('clock').dataset.ms) || null;
    const latest = state.runs.length ? state.runs[state.runs.length - 1].end_ms : state.dayStart;
    const centre = playing ?? latest;
    let from = Math.max(state.dayStart, centre - state.zoom / 2);
    from = Math.min(from, state.dayStart + DAY_MS - state.zoom);
    return [from, from + state.zoom];
  }

  function drawTimeline() {
    const line = $('timeline');
    const [from, to] = windowRange();
    const pct = (ms) => `${(((Math.min(Math.max(ms, from), to) - from) / (to - from)) * 100).toFixed(4)}%`;
    const width = (a, b) => `${(((Math.min(b, to) - Math.max(a, from)) / (to - from)) * 100).toFixed(4)}%`;
    for (const old of line.querySelectorAll('.run, .gap')) old.remove();
    for (const run of state.runs) {
      if (run.end_ms <= from || run.start_ms >= to) continue;
      const block = document.createElement('div');
      block.className = `run${run.in_progress ? ' live' : ''}`;
      block.style.left = pct(run.start_ms);
      block.style.width = width(run.start_ms, run.end_ms);
      block.title = `${clockText(run.start_ms)}–${clockText(run.end_ms)}`;
      line.appendChild(block);
      for (const gap of run.gaps) {
        if (gap.to_ms <= from || gap.from_ms >= to) continue;
        const g = document.createElement('div');
        g.className = 'gap';
        g.style.left = pct(gap.from_ms);
        g.style.width = width(gap.from_ms, gap.to_ms);
        g.title = `no recording ${clockText(gap.from_ms)}–${clockText(gap.to_ms)}`;
        line.appendChild(g);
      }
    }
    const ticks = $('ticks');
    ticks.textContent = '';
    const step = { [DAY_MS]: 3 * 3600000, 3600000: 600000, 600000: 120000 }[state.zoom];
    for (let t = Math.ceil(from / step) * step; t <= to; t += step) {
      const s = document.createElement('span');
      s.style.left = pct(t);
      s.textContent = clockText(t).slice(0, 5);
      ticks.appendChild(s);
    }
    $('range-label').textContent = state.zoom >= DAY_MS ? `${dayText(from)}, the whole day`
      : `${dayText(from)} ${clockText(from)}–${clockText(to)}`;
    drawPlayhead();
  }

  function drawPlayhead() {
    const ms = Number($('clock').dataset.ms);
    const [from, to] = windowRange();
    const head = $('playhead');
    head.style.display = ms >= from && ms <= to ? 'block' : 'none';
    head.style.left = `${((ms - from) / (to - from)) * 100}%`;
  }

  function drawRuns() {
    const list = $('runs');
    list.textContent = '';
    if (state.runs.length === 0) {
      const li = document.createElement('li');
      li.textContent = 'No recordings on this day.';
      list.appendChild(li);
    }
    for (const run of state.runs) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.run = run.run_start_ms;
      if (state.current?.run.run_start_ms === run.run_start_ms) b.classList.add('current');
      const gapCount = run.gap_count ?? run.gaps.length;
      const gaps = gapCount ? ` · ${gapCount} gap${gapCount > 1 ? 's' : ''}` : '';
      b.textContent = `${clockText(run.start_ms)}–${run.in_progress ? 'now' : clockText(run.end_ms)} · ` +
        `${run.segment_count} segments${gaps}${run.in_progress ? ' · recording now' : ''}`;
      b.addEventListener('click', () => play(run, null));
      li.appendChild(b);
      list.appendChild(li);
    }
    if (state.truncated) {
      const li = document.createElement('li');
      li.textContent = 'More recordings on this day than shown: the latest are listed.';
      list.appendChild(li);
    }
  }

  // ---- data -------------------------------------------------------------------

  // Reads the chosen day (one day at a time); with `refresh`, only the same device and day
  // as before, and it tells whether anything changed.
  async function loadDay({ refresh = false } = {}) {
    const { device, dayStart } = state;
    const answer = await api(`api/devices/${encodeURIComponent(device)}/runs?from=${dayStart}&to=${dayStart + DAY_MS}`);
    if (device !== state.device || dayStart !== state.dayStart) return false;
    const text = JSON.stringify(answer);
    const changed = text !== state.dayText;
    state.dayText = text;
    state.runs = answer.runs;
    state.truncated = answer.truncated === true;
    if (state.current) {
      const same = state.runs.find((r) => r.run_start_ms === state.current.run.run_start_ms);
      if (same) state.current.run = same;
    }
    if (changed || !refresh) {
      drawRuns();
      drawTimeline();
    }
    if (!refresh) scheduleRefresh(true);
    return changed;
  }

  // The next read of the day: soon after a change (or a new choice), later and later
  // while nothing changes; none once no run of the day records.
  function scheduleRefresh(reset) {
    clearTimeout(state.refreshTimer);
    state.refreshTimer = null;
    state.refreshMs = reset ? REFRESH_MS : Math.min(2 * state.refreshMs, MAX_REFRESH_MS);
    if (!state.runs.some((r) => r.in_progress)) return;
    state.refreshTimer = setTimeout(async () => {
      state.refreshTimer = null;
      if (document.hidden) return; // visibilitychange reads it again
      let changed = false;
      try {
        changed = await loadDay({ refresh: true });
      } catch (err) {
        fail(err);
      }
      scheduleRefresh(changed);
    }, state.refreshMs);
  }
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && state.device && state.refreshTimer === null) loadDay().catch(fail);
  });

  async function chooseDevice(device) {
    state.device = device;
    stop();
    // The day of the device's latest recording, else today.
    const all = await api(`api/devices/${encodeURIComponent(device)}/runs?limit=1`);
    const latest = all.runs[all.runs.length - 1];
    const day = dayText(latest ? latest.end_ms - 1 : Date.now());
    $('day').value = day;
    state.dayStart = dayStartOf(day);
    await loadDay();
  }

  // ---- player -----------------------------------------------------------------

  // Where in the playlist's media time the wall-clock time `ms` is: inside a segment by
  // its program date-time, at the start of the next segment when `ms` falls in a gap;
  // null past the end.
  function positionFor(details, ms) {
    for (const f of details.fragments) {
      const pdt = f.programDateTime;
      if (ms < pdt) return f.start;
      if (ms < pdt + f.duration * 1000) return f.start + (ms - pdt) / 1000;
    }
    return null;
  }

  // The wall-clock time at media time `t`, from the segment that holds it. hls.js's
  // playingDate counts from the segment it last saw playing, which lags behind the
  // video's time: just after a gap it ran on past the earlier segment's end and showed
  // a time inside the gap.
  function clockAt(details, t) {
    let holder = null;
    for (const f of details.fragments) {
      if (t < f.start) break;
      holder = f;
    }
    if (!holder || holder.programDateTime === null) return null;
    return holder.programDateTime + Math.min(t - holder.start, holder.duration) * 1000;
  }

  function stop() {
    if (state.current) state.current.hls.destroy();
    state.current = null;
    $('live').hidden = true;
  }

  // Plays `run` from the wall-clock time `atMs` (null: from its start, or near the live
  // end of a run that records now).
  function play(run, atMs) {
    if (state.current && state.current.run.run_start_ms === run.run_start_ms && state.current.details && atMs !== null) {
      seek(atMs);
      return;
    }
    stop();
    if (!window.Hls || !Hls.isSupported()) {
      status('This browser cannot play HLS with Media Source Extensions.', true);
      return;
    }
    const hls = new Hls({ autoStartLoad: false });
    const current = { run, hls, details: null };
    state.current = current;
    state.clipTouched = false;
    hls.on(Hls.Events.LEVEL_LOADED, (_e, data) => {
      const first = current.details === null;
      current.details = data.details;
      $('live').hidden = !data.details.live;
      if (!first) return;
      let start = atMs === null ? (data.details.live ? -1 : 0) : positionFor(data.details, atMs);
      if (start === null) {
        status('That time is after the end of this recording: playing its last seconds.');
        start = Math.max(0, data.details.totalduration - 5);
      }
      hls.startLoad(start);
      video.play().catch(() => {});
    });
    hls.on(Hls.Events.ERROR, (_e, data) => onError(current, data));
    hls.loadSource(`${runPath(run)}/playlist.m3u8`);
    hls.attachMedia(video);
    status(`Recording of ${clockText(run.start_ms)}${run.in_progress ? ' (recording now)' : ''}.`);
    drawRuns();
  }

  function seek(ms) {
    const pos = positionFor(state.current.details, ms);
    if (pos === null) {
      status('That time is after the end of this recording.', true);
      return;
    }
    video.currentTime = pos;
    video.play().catch(() => {});
  }

  function onError(current, data) {
    if (!data.fatal || state.current !== current) return;
    const code = data.response?.code;
    if (data.type === Hls.ErrorTypes.NETWORK_ERROR && code === 403 && data.frag) {
      // The segment URIs are signed for a while only: fetch the playlist again, signed
      // anew, and go on where it stopped.
      const at = Number($('clock').dataset.ms) || null;
      stop();
      play(current.run, at);
      return;
    }
    if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
      current.hls.recoverMediaError();
      return;
    }
    status(`Playback failed: ${data.details}${code ? ` (${code})` : ''}.`, true);
  }

  video.addEventListener('timeupdate', () => {
    const details = state.current?.details;
    const ms = details ? clockAt(details, video.currentTime) : null;
    if (ms === null) return;
    const date = new Date(ms);
    $('clock').textContent = `${dayText(ms)} ${clockText(ms)}`;
    $('clock').dataset.ms = String(ms);
    $('clock').dateTime = date.toISOString();
    if (!state.clipTouched) {
      $('clip-from').value = clockText(ms);
      $('clip-to').value = clockText(ms + 30000);
      updateClipLink();
    }
    if (state.zoom < DAY_MS) drawTimeline(); else drawPlayhead();
  });

  // ---- clip -------------------------------------------------------------------

  function updateClipLink() {
    const link = $('clip-link');
    const disable = (note) => {
      link.setAttribute('aria-disabled', 'true');
      link.removeAttribute('href');
      $('clip-note').textContent = note;
    };
    if (!$('clip-from').value || !$('clip-to').value) return disable('Pick a start and an end.');
    const from = timeOnDay($('clip-from').value);
    const to = timeOnDay($('clip-to').value);
    if (!(to > from)) return disable('The end must come after the start.');
    const run = state.runs.find((r) => r.start_ms <= from && from < r.end_ms) ??
      state.runs.find((r) => from < r.start_ms && r.start_ms < to);
    if (!run) return disable('Nothing was recorded at that time.');
    link.href = `${runPath(run)}/clip.mp4?from=${from}&to=${to}`;
    link.setAttribute('aria-disabled', 'false');
    const end = Math.min(to, run.end_ms);
    $('clip-note').textContent = `${clockText(Math.max(from, run.start_ms))}–${clockText(end)}, ` +
      'whole segments (a few seconds more on each side).';
  }
  for (const id of ['clip-from', 'clip-to']) {
    $(id).addEventListener('input', () => { state.clipTouched = true; updateClipLink(); });
  }

  // ---- controls ---------------------------------------------------------------

  function playAt(ms) {
    const run = state.runs.find((r) => r.start_ms <= ms && ms < r.end_ms) ??
      state.runs.find((r) => r.start_ms > ms);
    if (!run) {
      status('Nothing was recorded at or after that time on this day.', true);
      return;
    }
    play(run, Math.max(ms, run.start_ms));
  }

  $('go').addEventListener('click', () => {
    if (!$('time').value) {
      status('Pick a time first.', true);
      return;
    }
    playAt(timeOnDay($('time').value));
  });
  $('timeline').addEventListener('click', (e) => {
    const box = $('timeline').getBoundingClientRect();
    const [from, to] = windowRange();
    playAt(from + ((e.clientX - box.left) / box.width) * (to - from));
  });
  $('device').addEventListener('change', () => chooseDevice($('device').value).catch(fail));
  $('day').addEventListener('change', () => {
    if (!$('day').value) return;
    state.dayStart = dayStartOf($('day').value);
    loadDay().catch(fail);
  });
  $('zoom').addEventListener('change', () => {
    state.zoom = Number($('zoom').value);
    drawTimeline();
  });

  function fail(err) {
    status(`Could not load: ${err.message}`, true);
  }

  (async () => {
    const { devices } = await api('api/devices');
    const select = $('device');
    for (const d of devices) select.appendChild(new Option(d, d));
    if (devices.length === 0) {
      status('No recordings in the bucket yet.');
      return;
    }
    await chooseDevice(devices[0]);
  })().catch(fail);
})();
