#!/usr/bin/env node
// The local cloud for development and tests, on loopback and below one data folder: an
// object store and the presign service; with --store rgw the store is Ceph's RADOS
// Gateway and the playback service (with its viewer) runs too. Prints one ready line
// ("cloud: ready …") once all listen; stops on SIGTERM/SIGINT or when its parent
// process goes away. Command line and data layout: README.md.
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { TokenTable } from '../../cloud/lib/tokens.js';

// The SDK's notice about future Node.js versions is noise for a development tool.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

function fatal(message) {
  console.error(`cloud: ${message}`);
  process.exit(2);
}

const { values: opt } = (() => {
  try {
    return parseArgs({
      options: {
        data: { type: 'string' },
        host: { type: 'string', default: '127.0.0.1' },
        'store-port': { type: 'string', default: '0' },
        'presign-port': { type: 'string', default: '0' },
        bucket: { type: 'string', default: 'quillbox' },
        region: { type: 'string', default: 'us-east-1' },
        'url-lifetime': { type: 'string', default: '900' },
        tokens: { type: 'string' },
        device: { type: 'string', default: 'dev-camera' },
        rate: { type: 'string', default: '0' },
        'fail-put': { type: 'string' },
        'fail-put-count': { type: 'string' },
        'fail-put-status': { type: 'string', default: '500' },
        'private-read': { type: 'boolean', default: false },
        'keep-sample': { type: 'string', default: '0' },
        store: { type: 'string', default: 'local' },
        'playback-port': { type: 'string', default: '0' },
      },
    });
  } catch (err) {
    return fatal(err.message);
  }
})();

function whole(name) {
  const text = opt[name];
  if (!/^\d+$/.test(text)) fatal(`--${name} must be a whole number`);
  return Number(text);
}

if (!opt.data) fatal('--data DIR is required');
if (!['local', 'rgw'].includes(opt.store)) fatal('--store must be local or rgw');
const rgwMode = opt.store === 'rgw';
if (rgwMode) {
  // A real server cannot be told to fail or to slow down, and its bucket is private.
  for (const name of ['rate', 'fail-put', 'fail-put-count', 'private-read', 'keep-sample', 'store-port']) {
    if (process.argv.some((a) => a === `--${name}` || a.startsWith(`--${name}=`))) {
      fatal(`--${name} works with the local store only (--store local)`);
    }
  }
}
const host = opt.host;
if (!['127.0.0.1', 'localhost', '::1'].includes(host) && !/^127\.\d+\.\d+\.\d+$/.test(host)) {
  // The store has unauthenticated admin endpoints and, by default, unsigned reads.
  fatal('--host must be a loopback address');
}
const storePortOpt = whole('store-port');
const presignPortOpt = whole('presign-port');
const playbackPortOpt = whole('playback-port');
const urlLifetimeS = whole('url-lifetime');
const rateBytesPerS = whole('rate');
const keepSampleEvery = whole('keep-sample');
const dataDir = path.resolve(opt.data);
fs.mkdirSync(dataDir, { recursive: true });
const urlHost = host.includes(':') ? `[${host}]` : host;

// Device tokens: the given file, or <data>/tokens.json with a token for --device
// (created on first use, kept across starts).
let tokens;
let devToken = null;
try {
  if (opt.tokens) {
    tokens = TokenTable.fromFile(opt.tokens);
  } else {
    const file = path.join(dataDir, 'tokens.json');
    let map = {};
    if (fs.existsSync(file)) {
      try {
        map = JSON.parse(fs.readFileSync(file, 'utf8'));
      } catch {
        // Not the parser's message: it would quote the file, tokens included.
        throw new Error(`${file} is not valid JSON`);
      }
    }
    devToken = Object.keys(map).find((t) => map[t] === opt.device) ?? null;
    if (devToken === null) {
      devToken = randomBytes(24).toString('hex');
      map[devToken] = opt.device;
      fs.writeFileSync(file, JSON.stringify(map, null, 2) + '\n', { mode: 0o600 });
    }
    tokens = new TokenTable(map);
  }
} catch (err) {
  fatal(`device tokens: ${err.message}`);
}

// The operators' token for the playback service: <data>/operator-token, made on first
// use and kept across starts; never a device token.
function operatorTokens() {
  const file = path.join(dataDir, 'operator-token');
  let token = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
  if (!/^[A-Za-z0-9._~-]{16,256}$/.test(token) || tokens.deviceFor(token) !== null) {
    token = randomBytes(24).toString('hex');
    fs.writeFileSync(file, `${token}\n`, { mode: 0o600 });
  }
  return { file, table: new TokenTable({ [token]: 'operator' }, { what: 'operator name' }) };
}

const failPut = opt['fail-put'] === undefined ? null : {
  pattern: opt['fail-put'],
  count: opt['fail-put-count'] === undefined ? null : whole('fail-put-count'),
  status: whole('fail-put-status'),
};

// Loaded only now so that a bad command line is refused without loading the AWS SDK.
const { createPresignService } = await import('../../cloud/lib/presign_service.js');
const servers = [];
let rgw = null;
try {
  let storeUrl;
  let credentials;
  let objectsNote = '';
  if (rgwMode) {
    const { startRgw } = await import('./lib/rgw.js');
    // The cluster of the last start, objects included, when it stopped cleanly.
    rgw = await startRgw({ dir: path.join(dataDir, 'rgw'), bucket: opt.bucket, region: opt.region,
      keep: true, log: (line) => console.log(line) });
    storeUrl = rgw.endpoint;
    credentials = rgw.credentials;
  } else {
    const { createObjectStore } = await import('./lib/object_store.js');
    // Fresh store credentials per start: only this process's presign service can sign.
    credentials = {
      accessKeyId: `QBDEV${randomBytes(8).toString('hex').toUpperCase()}`,
      secretAccessKey: randomBytes(30).toString('base64'),
    };
    const store = createObjectStore({
      dataDir, buckets: [opt.bucket], credentials, region: opt.region,
      publicRead: !opt['private-read'], rateBytesPerS, failPut, keepSampleEvery,
    });
    servers.push(store);
    storeUrl = `http://${urlHost}:${await store.listen(storePortOpt, host)}`;
    objectsNote = ` objects=${path.join(store.objectsDir, opt.bucket)}`;
  }
  const s3 = { bucket: opt.bucket, region: opt.region, endpoint: storeUrl, forcePathStyle: true, credentials };
  const presign = createPresignService({ ...s3, urlLifetimeS, tokens });
  servers.push(presign);
  const presignUrl = `http://${urlHost}:${await presign.listen(presignPortOpt, host)}/presign`;
  let playbackNote = '';
  if (rgwMode) {
    const { makeS3Client } = await import('../../cloud/lib/cloud_config.js');
    const { UrlSigner } = await import('../../cloud/lib/url_signer.js');
    const { createPlaybackService } = await import('../../cloud/lib/playback_service.js');
    const operators = operatorTokens();
    const playback = createPlaybackService({
      client: makeS3Client(s3), bucket: opt.bucket, operators: operators.table,
      credentials: async () => credentials, signer: new UrlSigner(s3),
      urlLifetimeS: Math.max(60, urlLifetimeS),
    });
    servers.push(playback);
    const playbackPort = await playback.listen(playbackPortOpt, host);
    playbackNote = ` playback=http://${urlHost}:${playbackPort}/ operator_token_file=${operators.file}`;
  }
  let urlFileNote = '';
  if (devToken !== null) {
    const urlFile = path.join(dataDir, 'presign-url');
    fs.writeFileSync(urlFile, `${presignUrl}?token=${devToken}\n`, { mode: 0o600 });
    urlFileNote = ` presign_url_file=${urlFile}`;
  }
  console.log(`cloud: ready store=${storeUrl} presign=${presignUrl} ` +
    `bucket=${opt.bucket}${objectsNote}${playbackNote}${urlFileNote}`);
} catch (err) {
  await Promise.all(servers.map((s) => s.close()));
  await rgw?.stop();
  fatal(`cannot start: ${err?.code ?? ''} ${err?.message ?? err}`.replace(/  +/g, ' '));
}

let stopping = false;
async function stop(reason) {
  if (stopping) return;
  stopping = true;
  // The gateway's cluster writes its objects to its folder as it stops.
  setTimeout(() => process.exit(0), rgw ? 30_000 : 2000).unref();
  await Promise.all(servers.map((s) => s.close()));
  await rgw?.stop({ graceful: true });
  console.log(`cloud: stopped (${reason})`);
  process.exit(0);
}
process.once('SIGTERM', () => stop('SIGTERM'));
process.once('SIGINT', () => stop('SIGINT'));
// A parent that dies without signalling (a crashed test) must not leave us running.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) stop('parent gone'); }, 500).unref();
