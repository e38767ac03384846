#!/usr/bin/env node
// The playback service on its own, for deployment beside the presign service: the same
// bucket and credentials (S3_* and AWS_* settings, see README.md), operators' tokens of
// its own. Settings from the environment or `--config FILE`. Stateless: run as many as
// needed behind a load balancer.
import fs from 'node:fs';
import { makeS3Client, requiredFromEnv, storeConfigFromEnv, wholeNumberFromEnv } from './lib/cloud_config.js';
import { UrlSigner } from './lib/url_signer.js';
import { createPlaybackService, OPERATOR_CONCURRENCY } from './lib/playback_service.js';
import { fatal, log, serve, settingsFromEnv } from './lib/service_main.js';
import { TokenTable } from './lib/tokens.js';

const settings = settingsFromEnv('playback', (env) => ({
  store: storeConfigFromEnv(env),
  host: env.PLAYBACK_HOST || '127.0.0.1',
  port: wholeNumberFromEnv(env, 'PLAYBACK_PORT', 8081, { max: 65535 }),
  urlLifetimeS: wholeNumberFromEnv(env, 'PLAYBACK_URL_LIFETIME_S', 900, { min: 60, max: 604800 }),
  operatorConcurrency: wholeNumberFromEnv(env, 'PLAYBACK_OPERATOR_CONCURRENCY', OPERATOR_CONCURRENCY, { min: 1, max: 1000 }),
  operatorFile: requiredFromEnv(env, 'PLAYBACK_TOKENS_FILE'),
  deviceFile: env.PRESIGN_TOKENS_FILE || null,
}));
const { store, urlLifetimeS, operatorConcurrency, operatorFile, deviceFile } = settings;

await serve('playback', async () => {
  const operators = TokenTable.fromFile(operatorFile, { what: 'operator name' });
  if (operators.size === 0) fatal('playback', `${operatorFile} holds no tokens`);
  // A device's token must never open the recordings of every device.
  if (deviceFile) {
    let devices;
    try {
      devices = JSON.parse(fs.readFileSync(deviceFile, 'utf8'));
    } catch {
      // Not the parser's message: it would quote the file, tokens included.
      fatal('playback', `cannot read the device token file ${deviceFile}`);
    }
    if (Object.keys(devices).some((token) => operators.deviceFor(token) !== null)) {
      fatal('playback', 'a token is both a device token and an operator token');
    }
  }
  const client = makeS3Client(store);
  const credentials = () => client.config.credentials();
  await credentials(); // without any, fail now rather than on the first request
  return createPlaybackService({
    client, bucket: store.bucket, operators, urlLifetimeS, operatorConcurrency, credentials, signer: new UrlSigner(store), log,
  });
}, { ...settings, details: `bucket=${store.bucket} region=${store.region} url_lifetime_s=${urlLifetimeS}` });
