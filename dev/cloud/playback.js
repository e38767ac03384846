#!/usr/bin/env node
// The playback service on its own, for deployment beside the presign service: the same
// bucket and credentials (S3_* and AWS_* variables, see README.md), operators' tokens of
// its own. Stateless: run as many as needed behind a load balancer.
import { ConfigError, makeS3Client, requiredFromEnv, storeConfigFromEnv, wholeNumberFromEnv } from './lib/cloud_config.js';
import { GetUrlSigner } from './lib/get_url_signer.js';
import { createPlaybackService } from './lib/playback_service.js';
import { TokenTable } from './lib/tokens.js';

function fatal(message) {
  console.error(`playback: ${message}`);
  process.exit(2);
}

const env = process.env;
let store;
let host;
let port;
let urlLifetimeS;
let operatorFile;
try {
  store = storeConfigFromEnv(env);
  host = env.PLAYBACK_HOST || '127.0.0.1';
  port = wholeNumberFromEnv(env, 'PLAYBACK_PORT', 8081, { max: 65535 });
  urlLifetimeS = wholeNumberFromEnv(env, 'PLAYBACK_URL_LIFETIME_S', 900, { min: 60, max: 604800 });
  operatorFile = requiredFromEnv(env, 'PLAYBACK_TOKENS_FILE');
} catch (err) {
  if (err instanceof ConfigError) fatal(err.message);
  throw err;
}

let service;
try {
  const operators = TokenTable.fromFile(operatorFile, { what: 'operator name' });
  if (operators.size === 0) fatal(`${operatorFile} holds no tokens`);
  // A device's token must never open the recordings of every device.
  if (env.PRESIGN_TOKENS_FILE) {
    const devices = JSON.parse((await import('node:fs')).readFileSync(env.PRESIGN_TOKENS_FILE, 'utf8'));
    if (Object.keys(devices).some((token) => operators.deviceFor(token) !== null)) {
      fatal('a token is both a device token and an operator token');
    }
  }
  const client = makeS3Client(store);
  const credentials = () => client.config.credentials();
  await credentials(); // fails here, not on the first request, without any
  service = createPlaybackService({
    client, bucket: store.bucket, operators, urlLifetimeS, credentials,
    signer: new GetUrlSigner(store),
  });
  await service.listen(port, host);
} catch (err) {
  fatal(`cannot start: ${err?.message ?? err}`);
}
const shownHost = host.includes(':') ? `[${host}]` : host;
console.log(`playback: listening on http://${shownHost}:${service.server.address().port}/ ` +
  `bucket=${store.bucket} region=${store.region} url_lifetime_s=${urlLifetimeS}`);

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, async () => {
    await service.close();
    console.log('playback: stopped');
    process.exit(0);
  });
}
