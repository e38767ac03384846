// presign.js and playback.js as an operator runs them (settings from a file, a health
// check, a stop on SIGTERM, no secret in what they print), and the deployment files
// beside them: the systemd units (systemd-analyze verify) and the HAProxy example
// (haproxy -c).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const SECRET = 'c2VjcmV0LWtleS1mb3ItdGVzdHMtb25seQ';
const DEVICE_TOKEN = 'device-token-0123456789abcdef';
const OPERATOR_TOKEN = 'operator-token-0123456789abcdef';

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-programs-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const hasCommand = async (name) => run('sh', ['-c', `command -v ${name}`]).then(() => true, () => false);

// Starts `node <script> --config <file>`; resolves with {child, output(), url} once it
// printed its "listening" line, or rejects with what it printed when it ends first.
function startProgram(script, config) {
  const child = spawn(process.execPath, [path.join(here, script), '--config', config], {
    env: { PATH: process.env.PATH, AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED: 'true' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return new Promise((resolve, reject) => {
    const onData = (chunk) => {
      output += chunk;
      const url = / listening on (http:\/\/\S+)/.exec(output)?.[1];
      if (url) resolve({ child, url, exited, output: () => output });
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    exited.then((code) => reject(new Error(`${script} ended (${code}) before listening:\n${output}`)));
  });
}

test('both services start from a settings file, answer their health check and stop on SIGTERM', async (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'tokens.json'), JSON.stringify({ [DEVICE_TOKEN]: 'cam-1' }));
  fs.writeFileSync(path.join(dir, 'operators.json'), JSON.stringify({ [OPERATOR_TOKEN]: 'alice' }));
  const config = path.join(dir, 'cloud.conf');
  fs.writeFileSync(config, [
    'S3_BUCKET=recordings', 'S3_ENDPOINT=http://127.0.0.1:9', 'AWS_ACCESS_KEY_ID=AKIDPROGRAMTEST',
    `AWS_SECRET_ACCESS_KEY=${SECRET}`, 'PRESIGN_HOST=127.0.0.1', 'PRESIGN_PORT=0',
    `PRESIGN_TOKENS_FILE=${dir}/tokens.json`, 'PLAYBACK_HOST=127.0.0.1', 'PLAYBACK_PORT=0',
    `PLAYBACK_TOKENS_FILE=${dir}/operators.json`, `PRESIGN_TOKENS_FILE=${dir}/tokens.json`, '',
  ].join('\n'), { mode: 0o600 });
  for (const script of ['presign.js', 'playback.js']) {
    const program = await startProgram(script, config);
    const health = await fetch(`${program.url}healthz`);
    assert.equal(health.status, 200, script);
    assert.equal(await health.text(), 'ok\n', script);
    if (script === 'presign.js') {
      const res = await fetch(`${program.url}presign?token=${DEVICE_TOKEN}`, {
        method: 'POST', body: '{"init_ts":0,"run_start_ms":1700000000000,"segment_ts":[1700000000000]}',
      });
      const answer = await res.json();
      assert.match(answer.segments[0].url, /^http:\/\/127\.0\.0\.1:9\/recordings\/cam-1\/1700000000000\/1700000000000\.m4s\?/);
    }
    program.child.kill('SIGTERM');
    assert.equal(await program.exited, 0, script);
    assert.ok(!program.output().includes(SECRET), `${script} printed the secret`);
    assert.ok(!program.output().includes(DEVICE_TOKEN), `${script} printed a token`);
  }
});

test('a settings file that would show credentials to every user is refused', async (t) => {
  const dir = tempDir(t);
  const config = path.join(dir, 'cloud.conf');
  fs.writeFileSync(config, `S3_BUCKET=recordings\nAWS_ACCESS_KEY_ID=AKID\nAWS_SECRET_ACCESS_KEY=${SECRET}\n`);
  fs.chmodSync(config, 0o644);
  await assert.rejects(startProgram('presign.js', config), (err) =>
    /ended \(2\)/.test(err.message) && /every user may read it/.test(err.message) && !err.message.includes(SECRET));
});

test('the systemd units pass systemd-analyze verify', async (t) => {
  if (!(await hasCommand('systemd-analyze'))) {
    t.skip('systemd-analyze is not installed (make deps installs it)');
    return;
  }
  for (const unit of ['quillbox-presign@.service', 'quillbox-playback@.service']) {
    // An instance of the template, as systemctl would start it.
    const { stdout, stderr } = await run('systemd-analyze', ['verify', path.join(here, 'deploy', unit.replace('@', '@8080'))]);
    assert.equal(`${stdout}${stderr}`, '', unit);
  }
});

test('the HAProxy example is a valid configuration', async (t) => {
  if (!(await hasCommand('haproxy')) || !(await hasCommand('openssl'))) {
    t.skip('haproxy or openssl is not installed (make deps installs them)');
    return;
  }
  const dir = tempDir(t);
  const pem = path.join(dir, 'cloud.example.com.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=cloud.example.com',
    '-days', '1', '-keyout', pem, '-out', `${pem}.crt`]);
  fs.appendFileSync(pem, fs.readFileSync(`${pem}.crt`));
  const cfg = path.join(dir, 'haproxy.cfg');
  fs.writeFileSync(cfg, fs.readFileSync(path.join(here, 'deploy/haproxy.cfg'), 'utf8')
    .replaceAll('/etc/haproxy/certs/cloud.example.com.pem', pem));
  const { stdout } = await run('haproxy', ['-c', '-f', cfg]);
  assert.match(stdout, /Configuration file is valid/);
});
