#!/usr/bin/env node
// The presign service on its own, for deployment next to a real bucket.
// Configured by environment variables or `--config FILE` (see README.md, "Presign
// service"); the bucket and its credentials are read as the playback service reads them.
import { requiredFromEnv, storeConfigFromEnv, wholeNumberFromEnv } from './lib/cloud_config.js';
import { createPresignService, MAX_URL_LIFETIME_S } from './lib/presign_service.js';
import { fatal, log, serve, settingsFromEnv } from './lib/service_main.js';
import { TokenTable } from './lib/tokens.js';

const settings = settingsFromEnv('presign', (env) => ({
  store: storeConfigFromEnv(env),
  host: env.PRESIGN_HOST || '127.0.0.1',
  port: wholeNumberFromEnv(env, 'PRESIGN_PORT', 8080, { max: 65535 }),
  urlLifetimeS: wholeNumberFromEnv(env, 'PRESIGN_URL_LIFETIME_S', 900, { min: 1, max: MAX_URL_LIFETIME_S }),
  tokenFile: requiredFromEnv(env, 'PRESIGN_TOKENS_FILE'),
}));
const { store, urlLifetimeS, tokenFile } = settings;

await serve('presign', async () => {
  const tokens = TokenTable.fromFile(tokenFile);
  if (tokens.size === 0) fatal('presign', `${tokenFile} holds no tokens`);
  // Credentials: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN), or
  // whatever else the SDK's default provider chain finds (profile, instance role).
  const service = createPresignService({ ...store, urlLifetimeS, tokens, log });
  await service.selfCheck();
  return service;
}, { ...settings, details: `bucket=${store.bucket} region=${store.region} url_lifetime_s=${urlLifetimeS}` });
