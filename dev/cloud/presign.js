#!/usr/bin/env node
// The presign service on its own, for deployment next to a real bucket.
// Configured by environment variables only (see README.md, "Presign service").
import { createPresignService } from './lib/presign_service.js';
import { TokenTable } from './lib/tokens.js';

function fatal(message) {
  console.error(`presign: ${message}`);
  process.exit(2);
}

function intFromEnv(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  if (!/^\d+$/.test(text)) fatal(`${name} must be a whole number`);
  return Number(text);
}

const env = process.env;
const host = env.PRESIGN_HOST || '127.0.0.1';
const port = intFromEnv('PRESIGN_PORT', 8080);
const bucket = env.S3_BUCKET || fatal('S3_BUCKET is required');
const region = env.S3_REGION || env.AWS_REGION || 'us-east-1';
const endpoint = env.S3_ENDPOINT || undefined;
const forcePathStyle = (env.S3_FORCE_PATH_STYLE || (endpoint ? '1' : '0')) === '1';
const urlLifetimeS = intFromEnv('PRESIGN_URL_LIFETIME_S', 900);
const tokenFile = env.PRESIGN_TOKENS_FILE || fatal('PRESIGN_TOKENS_FILE is required');

let service;
try {
  const tokens = TokenTable.fromFile(tokenFile);
  if (tokens.size === 0) fatal(`${tokenFile} holds no tokens`);
  // Credentials: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN), or
  // whatever else the SDK's default provider chain finds (profile, instance role).
  service = createPresignService({ bucket, region, endpoint, forcePathStyle, urlLifetimeS, tokens });
  await service.selfCheck();
  await service.listen(port, host);
} catch (err) {
  fatal(`cannot start: ${err?.message ?? err}`);
}
const shownHost = host.includes(':') ? `[${host}]` : host;
console.log(`presign: listening on http://${shownHost}:${service.server.address().port}/ ` +
  `bucket=${bucket} region=${region} url_lifetime_s=${urlLifetimeS}`);

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, async () => {
    await service.close();
    console.log('presign: stopped');
    process.exit(0);
  });
}
