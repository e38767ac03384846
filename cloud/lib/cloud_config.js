// What the presign service and the playback service share: the bucket, where it is, and
// the credentials that sign for it. Both read the same settings, so one deployment
// configures both the same way:
//   S3_BUCKET, S3_REGION (else AWS_REGION, else us-east-1), S3_ENDPOINT,
//   S3_FORCE_PATH_STYLE ("1" by default with S3_ENDPOINT), AWS_ACCESS_KEY_ID,
//   AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (without them: the SDK's default chain).
// Settings come from the environment, or from a file of the same NAME=value lines
// (settingsFile), the environment winning where both name a setting.
import fs from 'node:fs';
import { S3Client } from '@aws-sdk/client-s3';

export class ConfigError extends Error {}

const SETTING_NAME_RE = /^(S3|AWS|PRESIGN|PLAYBACK)_[A-Z0-9_]+$/;
const SECRET_SETTINGS = ['AWS_SECRET_ACCESS_KEY', 'AWS_SESSION_TOKEN'];
const MAX_SETTINGS_FILE_BYTES = 64 * 1024;

// The settings of `file`: lines "NAME=value" (the value may be quoted with " or '),
// blank lines and "#" comments. Names are those of the environment variables; others are
// refused. A file that holds credentials must not be readable by every user. Error
// messages name the file and the line, never a value.
export function settingsFile(file) {
  let stat;
  let text;
  try {
    stat = fs.statSync(file);
    if (stat.size <= MAX_SETTINGS_FILE_BYTES) text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    throw new ConfigError(`cannot read ${file}: ${err.code ?? err.message}`);
  }
  if (text === undefined) throw new ConfigError(`${file}: over ${MAX_SETTINGS_FILE_BYTES} bytes`);
  const settings = {};
  text.split('\n').forEach((raw, i) => {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) return;
    const eq = line.indexOf('=');
    const name = eq > 0 ? line.slice(0, eq).trim() : '';
    if (!SETTING_NAME_RE.test(name)) throw new ConfigError(`${file} line ${i + 1}: want NAME=value, NAME one of S3_*, AWS_*, PRESIGN_*, PLAYBACK_*`);
    let value = line.slice(eq + 1).trim();
    if (value.length >= 2 && (value[0] === '"' || value[0] === "'") && value.endsWith(value[0])) value = value.slice(1, -1);
    settings[name] = value;
  });
  if (SECRET_SETTINGS.some((name) => settings[name]) && (stat.mode & 0o004) !== 0) {
    throw new ConfigError(`${file} holds credentials and every user may read it: chmod o-r ${file}`);
  }
  return settings;
}

// The settings a program runs with: `file`'s (when given), then the environment's.
export function settingsOf(env, file) {
  return file ? { ...settingsFile(file), ...env } : env;
}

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
