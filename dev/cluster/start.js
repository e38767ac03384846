#!/usr/bin/env node
// `make cluster`: the cloud side at fleet scale on this machine (cluster.js), below one
// data folder, until SIGINT or SIGTERM (or until its parent goes away). Prints one ready
// line with its addresses; a control endpoint on loopback kills and starts its daemons
// for failure drills. Command line and layout: README.md.
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';

process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

function fatal(message) {
  console.error(`cluster: ${message}`);
  process.exit(2);
}

const { values: opt } = (() => {
  try {
    return parseArgs({
      options: {
        data: { type: 'string' },
        devices: { type: 'string', default: '1' },
        presign: { type: 'string', default: '2' },
        playback: { type: 'string', default: '2' },
        osds: { type: 'string', default: '3' },
        size: { type: 'string', default: '3' },
        gateways: { type: 'string', default: '2' },
      },
    });
  } catch (err) {
    return fatal(err.message);
  }
})();

function whole(name, min, max) {
  const text = opt[name];
  if (!/^\d{1,7}$/.test(text) || Number(text) < min || Number(text) > max) fatal(`--${name} must be a whole number from ${min} to ${max}`);
  return Number(text);
}

if (!opt.data) fatal('--data DIR is required');
const devices = whole('devices', 1, 1_000_000);
const presign = whole('presign', 1, 16);
const playback = whole('playback', 1, 16);
const osds = whole('osds', 1, 9);
const size = whole('size', 1, osds);
const gateways = whole('gateways', 1, 8);
const dir = path.resolve(opt.data);

const token = () => randomBytes(24).toString('hex');
// One device, "dev-camera", as `make run` has; or cam-00001 … cam-<n>.
const tokens = {};
const deviceIds = devices === 1 ? ['dev-camera'] : Array.from({ length: devices }, (_, i) => `cam-${String(i + 1).padStart(5, '0')}`);
for (const id of deviceIds) tokens[token()] = id;
const operatorToken = token();
const controlToken = token();

const { startCluster } = await import('./cluster.js');
let cluster;
try {
  cluster = await startCluster({
    dir, tokens, operators: { [operatorToken]: 'operator' }, presign, playback, osds, size, gateways,
    log: (line) => console.log(line),
  });
} catch (err) {
  fatal(`cannot start: ${err.message}`);
}

const secretFile = (name, text) => {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `${text}\n`, { mode: 0o600 });
  return file;
};
const operatorTokenFile = secretFile('operator-token', operatorToken);
const controlTokenFile = secretFile('control-token', controlToken);
const presignUrlFile = devices === 1 ? secretFile('presign-url', `${cluster.presignUrl}?token=${Object.keys(tokens)[0]}`) : null;

// The control endpoint: GET /status, POST /kill/<name>, POST /start/<name>, with the
// control token as "Authorization: Bearer <token>".
const control = http.createServer(async (req, res) => {
  const answer = (status, value) => {
    const text = `${JSON.stringify(value)}\n`;
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) }).end(text);
  };
  if (req.headers.authorization !== `Bearer ${controlToken}`) return answer(401, { error: 'control token needed' });
  const m = /^\/(kill|start)\/([a-z0-9.-]{1,40})$/.exec(req.url);
  try {
    if (req.method === 'GET' && req.url === '/status') return answer(200, { daemons: cluster.status(), osds_up: await cluster.osdsUp() });
    if (req.method === 'POST' && m) {
      if (!cluster.status().some((d) => d.name === m[2])) return answer(404, { error: `no daemon ${m[2]}` });
      const started = Date.now();
      await cluster[m[1]](m[2]);
      console.log(`cluster: ${m[1]} ${m[2]} (${Date.now() - started} ms)`);
      return answer(200, { ok: true, ms: Date.now() - started });
    }
    return answer(404, { error: 'GET /status, POST /kill/<name>, POST /start/<name>' });
  } catch (err) {
    return answer(500, { error: err.message.split('\n')[0] });
  }
});
await new Promise((resolve) => control.listen(0, '127.0.0.1', resolve));
const controlUrl = `http://127.0.0.1:${control.address().port}/`;

fs.writeFileSync(path.join(dir, 'cluster.json'), JSON.stringify({
  s3: cluster.s3, presign: cluster.presignUrl, playback: cluster.playbackUrl, bucket: cluster.bucket,
  region: cluster.region, credentials: cluster.credentials, tokens_file: cluster.tokensFile,
  operator_token_file: operatorTokenFile, control: controlUrl, control_token_file: controlTokenFile,
}, null, 2), { mode: 0o600 });

console.log(`cluster: ready s3=${cluster.s3} presign=${cluster.presignUrl} playback=${cluster.playbackUrl} ` +
  `bucket=${cluster.bucket} operator_token_file=${operatorTokenFile}` +
  `${presignUrlFile ? ` presign_url_file=${presignUrlFile}` : ''} control=${controlUrl} ` +
  `state_file=${path.join(dir, 'cluster.json')}`);

let stopping = false;
async function stop(reason) {
  if (stopping) return;
  stopping = true;
  setTimeout(() => process.exit(1), 60_000).unref();
  control.close();
  control.closeAllConnections();
  await cluster.stop();
  console.log(`cluster: stopped (${reason})`);
  process.exit(0);
}
process.once('SIGTERM', () => stop('SIGTERM'));
process.once('SIGINT', () => stop('SIGINT'));
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) stop('parent gone'); }, 500).unref();
