// What the presign service and the playback service share: the bucket, where it is, and
// the credentials that sign for it. Both read the same environment variables, so one
// deployment configures both the same way:
//   S3_BUCKET, S3_REGION (else AWS_REGION, else us-east-1), S3_ENDPOINT,
//   S3_FORCE_PATH_STYLE ("1" by default with S3_ENDPOINT), AWS_ACCESS_KEY_ID,
//   AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (without them: the SDK's default chain).
import { S3Client } from '@aws-sdk/client-s3';

export class ConfigError extends Error {}

export function wholeNumberFromEnv(env, name, fallback, { min = 0, max = Number.MAX_SAFE_INTEGER } = {}) {
  const text = env[name];
  if (text === undefined || text === '') return fallback;
  if (!/^\d{1,15}$/.test(text) || Number(text) < min || Number(text) > max) {
    throw new ConfigError(`${name} must be a whole number from ${min} to ${max}`);
  }
  return Number(text);
}

export function requiredFromEnv(env, name) {
  const text = env[name];
  if (text === undefined || text === '') throw new ConfigError(`${name} is required`);
  return text;
}

// {bucket, region, endpoint, forcePathStyle, credentials}; credentials undefined means
// the SDK's default provider chain (profile, instance role).
export function storeConfigFromEnv(env) {
  const endpoint = env.S3_ENDPOINT || undefined;
  const credentials = env.AWS_ACCESS_KEY_ID && env.AWS_SECRET_ACCESS_KEY ? {
    accessKeyId: env.AWS_ACCESS_KEY_ID,
    secretAccessKey: env.AWS_SECRET_ACCESS_KEY,
    ...(env.AWS_SESSION_TOKEN ? { sessionToken: env.AWS_SESSION_TOKEN } : {}),
  } : undefined;
  return {
    bucket: requiredFromEnv(env, 'S3_BUCKET'),
    region: env.S3_REGION || env.AWS_REGION || 'us-east-1',
    endpoint,
    forcePathStyle: (env.S3_FORCE_PATH_STYLE || (endpoint ? '1' : '0')) === '1',
    credentials,
  };
}

// The S3 client both services use. No checksums unless an operation needs one: a default
// checksum would be signed into pre-signed PUT URLs and refuse any other bytes.
export function makeS3Client({ region, endpoint, forcePathStyle, credentials }) {
  return new S3Client({
    region,
    ...(endpoint ? { endpoint } : {}),
    forcePathStyle: Boolean(forcePathStyle),
    ...(credentials ? { credentials } : {}),
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
  });
}
