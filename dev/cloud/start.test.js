import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const START = fileURLToPath(new URL('./start.js', import.meta.url));

// Runs start.js; resolves once it printed its ready line (or ended), with the child,
// the ready line's key=value fields and a function that returns all output so far.
function launch(args) {
  const child = spawn(process.execPath, [START, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const ready = new Promise((resolve) => {
    const onData = (chunk) => {
      output += chunk;
      const line = output.split('\n').find((l) => l.startsWith('cloud: ready '));
      if (line) {
        resolve(Object.fromEntries(line.split(' ').slice(2).map((f) => f.split(/=(.*)/s, 2))));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    exited.then(() => resolve(null));
  });
  return { child, ready, exited, output: () => output };
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-start-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('the launcher serves store and presign, keeps its device token, stops on SIGTERM',
  async (t) => {
    const data = tempDir(t);
    let token = null;
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const run = launch(['--data', data, '--device', 'cam-7']);
      t.after(() => run.child.kill('SIGKILL'));
      const fields = await run.ready;
      assert.ok(fields, run.output());
      assert.equal(fields.bucket, 'quillbox');
      assert.equal(fields.objects, path.join(data, 'objects', 'quillbox'));

      const presignUrl = fs.readFileSync(fields.presign_url_file, 'utf8').trim();
      assert.ok(presignUrl.startsWith(`${fields.presign}?token=`));
      const thisToken = new URL(presignUrl).searchParams.get('token');
      if (token !== null) assert.equal(thisToken, token, 'the token survives a restart');
      token = thisToken;

      const answer = await (await fetch(presignUrl, {
        method: 'POST', body: '{"init_ts":5,"run_start_ms":5,"segment_ts":null}',
      })).json();
      assert.equal(answer.init.key, 'cam-7/5/init.mp4');
      assert.ok(answer.init.url.startsWith(`${fields.store}/quillbox/cam-7/5/init.mp4?`));
      const put = await fetch(answer.init.url, {
        method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: `run ${signal}`,
      });
      assert.equal(put.status, 200);
      assert.equal(fs.readFileSync(path.join(fields.objects, 'cam-7', '5', 'init.mp4'), 'utf8'),
        `run ${signal}`);
      // Unsigned reads are on by default for tools and tests.
      const got = await fetch(`${fields.store}/quillbox/cam-7/5/init.mp4`);
      assert.equal(await got.text(), `run ${signal}`);

      run.child.kill(signal);
      assert.equal(await run.exited, 0);
      assert.match(run.output(), new RegExp(`cloud: stopped \\(${signal}\\)`));
      assert.ok(!run.output().includes(token), 'the output must not show the token');
      assert.ok(!run.output().includes('X-Amz-Signature'));
    }
  });

test('start-up switches reach the store', async (t) => {
  const data = tempDir(t);
  const run = launch(['--data', data, '--fail-put', '\\.m4s$', '--fail-put-count', '1',
    '--rate', '1000000', '--private-read']);
  t.after(() => run.child.kill('SIGKILL'));
  const fields = await run.ready;
  assert.ok(fields, run.output());
  const state = await (await fetch(`${fields.store}/_admin/state`)).json();
  assert.deepEqual(state, {
    rate_bytes_per_s: 1000000, fail_put: { pattern: '\\.m4s$', status: 500, remaining: 1 },
  });
  const unsigned = await fetch(`${fields.store}/quillbox/anything`);
  assert.equal(unsigned.status, 403);
  run.child.kill('SIGTERM');
  assert.equal(await run.exited, 0);
});

test('bad command lines are refused with exit status 2', async (t) => {
  const data = tempDir(t);
  const cases = [
    [[], /--data DIR is required/],
    [['--data', data, '--host', '0.0.0.0'], /--host must be a loopback address/],
    [['--data', data, '--store-port', 'x'], /--store-port must be a whole number/],
    [['--data', data, '--bogus'], /Unknown option '--bogus'/],
    [['--data', data, '--store', 's3'], /--store must be local or rgw/],
    [['--data', data, '--store', 'rgw', '--fail-put', 'x'], /--fail-put works with the local store only/],
    [['--data', data, '--store', 'rgw', '--rate=5'], /--rate works with the local store only/],
  ];
  for (const [args, message] of cases) {
    const run = launch(args);
    assert.equal(await run.exited, 2, args.join(' '));
    assert.match(run.output(), message);
  }
});
