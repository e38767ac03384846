#!/usr/bin/env node
// The presign service on its own, for deployment next to a real bucket.
// Configured by environment variables only (see README.md, "Presign service"); the
// bucket and its credentials are read as the playback service reads them.
import { ConfigError, storeConfigFromEnv, wholeNumberFromEnv, requiredFromEnv } from './lib/cloud_config.js';
import { createPresignService, MAX_URL_LIFETIME_S } from './lib/presign_service.js';
import { TokenTable } from './lib/tokens.js';

function fatal(message) {
  console.error(`presign: ${message}`);
  process.exit(2);
}

const env = process.env;
let store;
let host;
let port;
let urlLifetimeS;
let tokenFile;
try {
  store = storeConfigFromEnv(env);
  host = env.PRESIGN_HOST || '127.0.0.1';
  port = wholeNumberFromEnv(env, 'PRESIGN_PORT', 8080, { max: 65535 });
  urlLifetimeS = wholeNumberFromEnv(env, 'PRESIGN_URL_LIFETIME_S', 900, { min: 1, max: MAX_URL_LIFETIME_S });
  tokenFile = requiredFromEnv(env, 'PRESIGN_TOKENS_FILE');
} catch (err) {
  if (err instanceof ConfigError) fatal(err.message);
  throw err;
}

let service;
try {
  const tokens = TokenTable.fromFile(tokenFile);
  if (tokens.size === 0) fatal(`${tokenFile} holds no tokens`);
  service = createPresignService({ ...store, urlLifetimeS, tokens });
  await service.selfCheck();
  await service.listen(port, host);
} catch (err) {
  fatal(`cannot start: ${err?.message ?? err}`);
}
const shownHost = host.includes(':') ? `[${host}]` : host;
console.log(`presign: listening on http://${shownHost}:${service.server.address().port}/ ` +
  `bucket=${store.bucket} region=${store.region} url_lifetime_s=${urlLifetimeS}`);

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, async () => {
    await service.close();
    console.log('presign: stopped');
    process.exit(0);
  });
}
