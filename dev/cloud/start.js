#!/usr/bin/env node
// The local cloud for development and tests: the verifying object store and the presign
// service, both on loopback, storing below one data folder. Prints one ready line
// ("cloud: ready …") once both listen; stops on SIGTERM/SIGINT or when its parent
// process goes away. Command line and data layout: README.md.
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { TokenTable } from './lib/tokens.js';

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
const host = opt.host;
if (!['127.0.0.1', 'localhost', '::1'].includes(host) && !/^127\.\d+\.\d+\.\d+$/.test(host)) {
  // The store has unauthenticated admin endpoints and, by default, unsigned reads.
  fatal('--host must be a loopback address');
}
const storePortOpt = whole('store-port');
const presignPortOpt = whole('presign-port');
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

// Fresh store credentials per start: only this process's presign service can sign.
const credentials = {
  accessKeyId: `QBDEV${randomBytes(8).toString('hex').toUpperCase()}`,
  secretAccessKey: randomBytes(30).toString('base64'),
};
const failPut = opt['fail-put'] === undefined ? null : {
  pattern: opt['fail-put'],
  count: opt['fail-put-count'] === undefined ? null : whole('fail-put-count'),
  status: whole('fail-put-status'),
};

// Loaded only now so that a bad command line is refused without loading the AWS SDK.
const { createObjectStore } = await import('./lib/object_store.js');
const { createPresignService } = await import('./lib/presign_service.js');
let store;
let presign;
try {
  store = createObjectStore({
    dataDir, buckets: [opt.bucket], credentials, region: opt.region,
    publicRead: !opt['private-read'], rateBytesPerS, failPut, keepSampleEvery,
  });
  const storePort = await store.listen(storePortOpt, host);
  presign = createPresignService({
    bucket: opt.bucket, region: opt.region, endpoint: `http://${urlHost}:${storePort}`,
    forcePathStyle: true, credentials, urlLifetimeS, tokens,
  });
  const presignPort = await presign.listen(presignPortOpt, host);
  const presignUrl = `http://${urlHost}:${presignPort}/presign`;
  let urlFileNote = '';
  if (devToken !== null) {
    const urlFile = path.join(dataDir, 'presign-url');
    fs.writeFileSync(urlFile, `${presignUrl}?token=${devToken}\n`, { mode: 0o600 });
    urlFileNote = ` presign_url_file=${urlFile}`;
  }
  console.log(`cloud: ready store=http://${urlHost}:${storePort} presign=${presignUrl} ` +
    `bucket=${opt.bucket} objects=${path.join(store.objectsDir, opt.bucket)}${urlFileNote}`);
} catch (err) {
  fatal(`cannot start: ${err?.code ?? ''} ${err?.message ?? err}`.replace(/  +/g, ' '));
}

let stopping = false;
async function stop(reason) {
  if (stopping) return;
  stopping = true;
  setTimeout(() => process.exit(0), 2000).unref();
  await Promise.all([store.close(), presign.close()]);
  console.log(`cloud: stopped (${reason})`);
  process.exit(0);
}
process.once('SIGTERM', () => stop('SIGTERM'));
process.once('SIGINT', () => stop('SIGINT'));
// A parent that dies without signalling (a crashed test) must not leave us running.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) stop('parent gone'); }, 500).unref();
