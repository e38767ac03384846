// The cluster of `make cluster` started, used and stopped: the real program on the
// simulated camera records 2 s segments through HAProxy to the presign instances and the
// gateways while one gateway is killed and started again; then every segment it cut is
// stored and listed in its manifest, the playback service plays the run, and the stop
// leaves no process behind.
//
//   QUILLBOX_BIN=build/quillbox QUILLBOX_CLIP=build/sample-clip.h264 node --test tests/cluster/cluster.test.js
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { attachCluster, launchCluster } from '../../dev/cluster/client.js';
import { repoRoot, startQuillbox, stopAll, stopChild, waitUntil } from '../support/harness.mjs';

const binary = path.resolve(process.env.QUILLBOX_BIN ?? path.join(repoRoot, 'build/quillbox'));
const clip = path.resolve(process.env.QUILLBOX_CLIP ?? path.join(repoRoot, 'build/sample-clip.h264'));
const SEGMENT_S = 2;

// Processes whose command line names `dir`.
function processesIn(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
      if (cmdline.includes(dir)) found.push(`${pid} ${cmdline}`);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

test('the cluster serves a camera through a gateway failure and stops cleanly', { timeout: 240_000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-cluster-'));
  const dir = path.join(work, 'cluster');
  const launched = await launchCluster(dir);
  t.after(async () => {
    await stopAll();
    await stopChild(launched.proc, 'SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  });
  const cluster = await attachCluster(launched.stateFile);
  t.after(() => cluster.close());
  const presignUrl = fs.readFileSync(launched.fields.presign_url_file, 'utf8').trim();

  const qb = await startQuillbox({
    binary, dir: path.join(work, 'quillbox'),
    settings: { enabled: true, segment_seconds: SEGMENT_S, presign_url: presignUrl },
    env: { VDO_SIM_H264: clip, VDO_SIM_REALTIME: '1', VDO_SIM_FPS: '30' },
  });
  const segments = async () => (await cluster.keys('dev-camera/')).filter((k) => k.endsWith('.m4s'));
  const atLeast = async (n, what) => assert.ok(await waitUntil(async () => (await segments()).length >= n, 60_000),
    `${what}: ${(await segments()).length} segments stored`);

  await atLeast(3, 'before the drill');
  await cluster.kill('client.rgw.a');
  const during = (await segments()).length;
  await atLeast(during + 3, 'with one gateway');
  await cluster.start('client.rgw.a');
  await atLeast(during + 5, 'after the drill');

  // Recording off: the run ends and writes its final manifest.
  const res = await fetch(`${qb.api}?action=config`, { method: 'POST', body: JSON.stringify({ enabled: false }) });
  assert.equal(res.status, 200);
  const manifestKey = (await cluster.keys('dev-camera/')).find((k) => k.endsWith('/manifest.json'));
  const manifest = await waitUntil(async () => {
    const m = await cluster.json(manifestKey);
    return m.ended_ms !== null && m;
  }, 30_000);
  assert.ok(manifest, 'the final manifest');

  // Nothing lost: every stored segment listed, none dropped, no hole between them.
  const run = path.dirname(manifestKey);
  const stored = (await segments()).map((k) => Number(path.basename(k, '.m4s'))).sort((a, b) => a - b);
  assert.deepEqual(manifest.segments, stored);
  assert.ok((await cluster.keys(`${run}/`)).includes(manifest.init));
  assert.deepEqual(qb.log().filter((l) => /dropping|\(dropped\)/.test(l)), []);
  for (let i = 1; i < stored.length; i++) {
    assert.ok(stored[i] - stored[i - 1] < 1.5 * SEGMENT_S * 1000, `a hole before segment ${stored[i]}`);
  }

  // Played back through the playback front.
  const playlist = await fetch(`${launched.fields.playback}api/devices/dev-camera/runs/${manifest.run_start_ms}/playlist.m3u8`,
    { headers: { Authorization: `Bearer ${cluster.operatorToken()}` } });
  assert.equal(playlist.status, 200);
  const text = await playlist.text();
  assert.equal(text.match(/^#EXTINF/gm).length, stored.length);
  assert.match(text, /#EXT-X-ENDLIST/);

  await stopChild(qb.proc);
  launched.proc.kill('SIGTERM');
  assert.deepEqual(await launched.proc.exited, { code: 0, signal: null });
  assert.match(fs.readFileSync(launched.logFile, 'utf8'), /^cluster: stopped \(SIGTERM\)$/m);
  assert.deepEqual(processesIn(dir), []);
});
