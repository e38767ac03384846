import assert from 'node:assert/strict';
import { createHash, createHmac } from 'node:crypto';
import { test } from 'node:test';
import { SignatureV4 } from '@smithy/signature-v4';
import { PutObjectCommand } from '@aws-sdk/client-s3';
import { getSignedUrl } from '@aws-sdk/s3-request-presigner';
import { makeS3Client } from './cloud_config.js';
import { UrlSigner } from './url_signer.js';

class Sha256 {
  constructor(secret) { this.h = secret === undefined ? createHash('sha256') : createHmac('sha256', secret); }
  update(d) { this.h.update(d); }
  async digest() { return new Uint8Array(this.h.digest()); }
}

const credentials = { accessKeyId: 'AKIDQUILLBOXTEST', secretAccessKey: 'test/secret+key' };
const date = new Date('2026-12-17T08:00:00Z');

// The SDK's signer over the same request gives the same query: the payload unsigned,
// as pre-signed S3 URLs have it, and only the host header signed.
async function sdkQuery(url, creds, region) {
  const u = new URL(url);
  const signer = new SignatureV4({ service: 's3', region, credentials: creds, sha256: Sha256, uriEscapePath: false });
  const sha = new Set(['x-amz-content-sha256']);
  const signed = await signer.presign({
    method: 'GET', protocol: u.protocol, hostname: u.hostname, port: u.port ? Number(u.port) : undefined,
    path: u.pathname, query: {}, headers: { host: u.host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' },
  }, { expiresIn: 600, signingDate: date, unsignableHeaders: sha, unhoistableHeaders: sha });
  return signed.query;
}

test('pre-signed GETs match the SDK signer: path style, virtual host, session token, odd keys', async () => {
  const cases = [
    [{ bucket: 'quillbox', region: 'us-east-1', endpoint: 'http://127.0.0.1:7480', forcePathStyle: true },
      credentials, 'cam-1/1765880400000/1765880410033.m4s', 'http://127.0.0.1:7480/quillbox/cam-1/1765880400000/'],
    [{ bucket: 'recordings', region: 'eu-west-1' }, credentials, 'cam-1/1/init.mp4',
      'https://recordings.s3.eu-west-1.amazonaws.com/cam-1/1/'],
    [{ bucket: 'recordings', region: 'eu-west-1' }, { ...credentials, sessionToken: 'tok/en+=' }, 'a b/ü~.m4s',
      'https://recordings.s3.eu-west-1.amazonaws.com/a%20b/'],
  ];
  for (const [options, creds, key, prefix] of cases) {
    const url = new UrlSigner(options).sign(key, { credentials: creds, date, expiresS: 600 });
    assert.ok(url.startsWith(prefix), url);
    const params = new URL(url).searchParams;
    assert.equal(params.get('X-Amz-Expires'), '600');
    assert.equal(params.get('X-Amz-Security-Token'), creds.sessionToken ?? null);
    assert.deepEqual(Object.fromEntries(params), await sdkQuery(url, creds, options.region), key);
  }
});

test('pre-signed PUTs are the SDK presigner\'s URLs, byte for byte', async () => {
  process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';
  const cases = [
    [{ bucket: 'quillbox', region: 'us-east-1', endpoint: 'http://127.0.0.1:7480', forcePathStyle: true },
      credentials, 'cam-1/1765880400000/1765880410033.m4s', 'video/mp4'],
    [{ bucket: 'recordings', region: 'eu-west-1' }, { ...credentials, sessionToken: 'tok/en+=' },
      'cam-1/1/manifest.json', 'application/json'],
    [{ bucket: 'recordings', region: 'eu-west-1', endpoint: 'https://s3.example:9000', forcePathStyle: false },
      credentials, 'a b/ü~(x).m4s', 'video/mp4'],
  ];
  for (const [options, creds, key, contentType] of cases) {
    const ours = new UrlSigner(options).putSignerFor({ credentials: creds, date, expiresS: 900 })(key, contentType);
    const client = makeS3Client({ ...options, credentials: creds });
    const sdk = await getSignedUrl(client, new PutObjectCommand({ Bucket: options.bucket, Key: key, ContentType: contentType }),
      { expiresIn: 900, signingDate: date, signableHeaders: new Set(['content-type']) });
    client.destroy();
    assert.equal(ours, sdk, key);
  }
});
