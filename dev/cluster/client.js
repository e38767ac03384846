// What the cluster's users (its test, the fleet benchmark) need of it: start it as
// `make cluster` does (start.js) or find one already running by its state file, drive its
// control endpoint (kill and start daemons, their pids), and read its bucket.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The AWS SDK as the local cloud's packages hold it.
const sdk = () => import(createRequire(path.join(repoRoot, 'dev/cloud/package.json')).resolve('@aws-sdk/client-s3'));

// Starts `node dev/cluster/start.js --data <dir> <args>` (its output in <dir>.log);
// resolves with {proc, stateFile, fields} once it printed its ready line.
export async function launchCluster(dir, args = [], { timeoutMs = 180_000 } = {}) {
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  const logFile = `${dir}.log`;
  const out = fs.openSync(logFile, 'w');
  const proc = spawn(process.execPath, [path.join(repoRoot, 'dev/cluster/start.js'), '--data', dir, ...args],
    { stdio: ['ignore', out, out], env: { ...process.env, AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED: 'true' } });
  fs.closeSync(out);
  proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  proc.logFile = logFile;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const text = fs.readFileSync(logFile, 'utf8');
    const ready = /^cluster: ready .*$/m.exec(text)?.[0];
    if (ready) {
      const fields = Object.fromEntries([...ready.matchAll(/ ([a-z_0-9]+)=(\S+)/g)].map((m) => [m[1], m[2]]));
      return { proc, logFile, stateFile: fields.state_file, fields };
    }
    if (proc.exitCode !== null || Date.now() > deadline) {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      throw new Error(`the cluster did not start:\n${text.slice(-3000)}`);
    }
    await sleep(200);
  }
}

// The running cluster of `stateFile` (cluster.json).
export async function attachCluster(stateFile) {
  const state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  const controlToken = fs.readFileSync(state.control_token_file, 'utf8').trim();
  const { S3Client, ListObjectsV2Command, GetObjectCommand } = await sdk();
  const s3 = new S3Client({
    region: state.region, endpoint: state.s3, forcePathStyle: true, credentials: state.credentials,
    requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED',
  });
  async function control(method, route) {
    const res = await fetch(new URL(route, state.control), { method, headers: { Authorization: `Bearer ${controlToken}` } });
    const answer = await res.json();
    if (!res.ok) throw new Error(`cluster control ${method} ${route}: ${res.status} ${answer.error}`);
    return answer;
  }
  return {
    state,
    tokens: () => JSON.parse(fs.readFileSync(state.tokens_file, 'utf8')),
    operatorToken: () => fs.readFileSync(state.operator_token_file, 'utf8').trim(),
    status: () => control('GET', 'status'),
    kill: (name) => control('POST', `kill/${name}`),
    start: (name) => control('POST', `start/${name}`),
    // Every key below `prefix` (up to `max`), in key order.
    async keys(prefix, max = 1_000_000) {
      const keys = [];
      let token;
      do {
        const res = await s3.send(new ListObjectsV2Command({ Bucket: state.bucket, Prefix: prefix, ContinuationToken: token }));
        for (const o of res.Contents ?? []) keys.push(o.Key);
        token = res.IsTruncated ? res.NextContinuationToken : undefined;
      } while (token && keys.length < max);
      return keys;
    },
    async json(key) {
      const res = await s3.send(new GetObjectCommand({ Bucket: state.bucket, Key: key }));
      return JSON.parse(await res.Body.transformToString());
    },
    close: () => s3.destroy(),
  };
}
