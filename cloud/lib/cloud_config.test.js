import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { settingsFile, settingsOf } from './cloud_config.js';

const SECRET = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY';

test('settings files: NAME=value lines, the environment over them, credentials kept from other users', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-config-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = (text, mode = 0o600) => {
    const f = path.join(dir, `f${fs.readdirSync(dir).length}`);
    fs.writeFileSync(f, text, { mode });
    fs.chmodSync(f, mode);
    return f;
  };
  const cases = [
    // [name, text, mode, settings or error]
    ['names, quotes, comments and blanks',
      '# bucket\nS3_BUCKET=recordings\n\n  S3_REGION = "eu-west-1"\nPRESIGN_PORT=\'8080\'\nAWS_SECRET_ACCESS_KEY=a=b\n',
      0o640, { S3_BUCKET: 'recordings', S3_REGION: 'eu-west-1', PRESIGN_PORT: '8080', AWS_SECRET_ACCESS_KEY: 'a=b' }],
    ['a name of another program', 'S3_BUCKET=x\nPATH=/tmp\n', 0o600, /line 2: want NAME=value/],
    ['a line without "="', `AWS_SECRET_ACCESS_KEY ${SECRET}\n`, 0o600, /line 1: want NAME=value/],
    ['credentials every user may read', `AWS_SECRET_ACCESS_KEY=${SECRET}\n`, 0o644, /every user may read it/],
    ['no credentials, readable by all', 'S3_BUCKET=x\n', 0o644, { S3_BUCKET: 'x' }],
  ];
  for (const [name, text, mode, want] of cases) {
    const f = file(text, mode);
    if (want instanceof RegExp) {
      assert.throws(() => settingsFile(f), (err) => want.test(err.message) && !err.message.includes(SECRET), name);
    } else {
      assert.deepEqual(settingsFile(f), want, name);
    }
  }
  assert.throws(() => settingsFile(path.join(dir, 'missing')), /cannot read .*ENOENT/);
  assert.deepEqual(settingsOf({ S3_BUCKET: 'from-env' }, file('S3_BUCKET=from-file\nS3_REGION=r\n')),
    { S3_BUCKET: 'from-env', S3_REGION: 'r' });
});
