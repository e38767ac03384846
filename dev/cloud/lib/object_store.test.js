import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import { connect } from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  BUCKET, CREDENTIALS, DEVICE, postPresign, presignTarget, rawRequest, startLocalCloud,
} from '../testing/local_cloud_fixture.js';

const RUN = 1700000000000;
const SIGNED_AT = new Date('2024-05-06T07:08:09Z');

// Presigns init + one segment + manifest and returns the answer's targets.
async function targets(cloud) {
  const res = await postPresign(cloud.presignUrl,
    { init_ts: RUN, run_start_ms: RUN, segment_ts: [RUN + 10000] });
  assert.equal(res.status, 200, res.text);
  return { init: res.json.init, segment: res.json.segments[0], manifest: res.json.manifest };
}

const put = (url, contentType, body) => fetch(url, {
  method: 'PUT', body, headers: contentType === null ? {} : { 'Content-Type': contentType },
});

function errorCode(xml) {
  return /<Code>([^<]*)<\/Code>/.exec(xml)?.[1];
}

function objectFile(cloud, key) {
  return path.join(cloud.dir, 'objects', BUCKET, ...key.split('/'));
}

describe('uploads through pre-signed URLs', () => {
  test('a PUT with the signed content type stores the bytes; GET and HEAD return them',
    async (t) => {
      const cloud = await startLocalCloud(t, { publicRead: true });
      const { init, segment, manifest } = await targets(cloud);
      const media = randomBytes(300 * 1024);
      const uploads = [[init, 'video/mp4', media], [segment, 'video/mp4', Buffer.alloc(0)],
        [manifest, 'application/json', Buffer.from('{"v":1}')]];
      for (const [target, type, bytes] of uploads) {
        const res = await put(target.url, type, bytes);
        assert.equal(res.status, 200, await res.text());
        assert.ok(fs.readFileSync(objectFile(cloud, target.key)).equals(bytes));

        const got = await fetch(`${cloud.storeUrl}/${BUCKET}/${target.key}`);
        assert.equal(got.status, 200);
        assert.equal(got.headers.get('content-type'), type);
        assert.ok(Buffer.from(await got.arrayBuffer()).equals(bytes));
        const head = await fetch(`${cloud.storeUrl}/${BUCKET}/${target.key}`, { method: 'HEAD' });
        assert.equal(head.headers.get('content-length'), String(bytes.length));
      }
      // A second PUT to the same URL replaces the object.
      assert.equal((await put(init.url, 'video/mp4', Buffer.from('new'))).status, 200);
      assert.equal(fs.readFileSync(objectFile(cloud, init.key), 'utf8'), 'new');

      const list = await (await fetch(`${cloud.storeUrl}/${BUCKET}?prefix=${DEVICE}/`)).text();
      const keys = [...list.matchAll(/<Key>([^<]*)<\/Key>/g)].map((m) => m[1]);
      assert.deepEqual(keys, [init.key, segment.key, manifest.key].sort());
    });

  test('the store refuses what S3 refuses, and keeps nothing of it', async (t) => {
    let storeTime = SIGNED_AT;
    const cloud = await startLocalCloud(t, {
      urlLifetimeS: 60, presignNow: () => SIGNED_AT, storeNow: () => storeTime,
    });
    const { init, segment } = await targets(cloud);
    const sig = new URL(init.url).searchParams.get('X-Amz-Signature');
    const tamperedSig = init.url.replace(sig, sig.slice(0, -1) + (sig.endsWith('0') ? '1' : '0'));
    const cases = [
      // [name, url, content type, store clock, status, code]
      ['tampered signature', tamperedSig, 'video/mp4', SIGNED_AT, 403, 'SignatureDoesNotMatch'],
      ['other content type', init.url, 'application/json', SIGNED_AT, 403, 'SignatureDoesNotMatch'],
      ['no content type', init.url, null, SIGNED_AT, 403, 'SignatureDoesNotMatch'],
      ['URL of another key', init.url.replace('/init.mp4?', `/${RUN}.m4s?`), 'video/mp4',
        SIGNED_AT, 403, 'SignatureDoesNotMatch'],
      ['changed query parameter', init.url.replace('x-id=PutObject', 'x-id=GetObject'),
        'video/mp4', SIGNED_AT, 403, 'SignatureDoesNotMatch'],
      ['longer lifetime', init.url.replace('X-Amz-Expires=60', 'X-Amz-Expires=61'), 'video/mp4',
        SIGNED_AT, 403, 'SignatureDoesNotMatch'],
      ['expired URL', init.url, 'video/mp4', new Date(SIGNED_AT.getTime() + 61_000),
        403, 'AccessDenied'],
      ['unknown access key', init.url.replace(CREDENTIALS.accessKeyId, 'AKIDSOMEONEELSE'),
        'video/mp4', SIGNED_AT, 403, 'InvalidAccessKeyId'],
      ['unsigned', init.url.split('?')[0], 'video/mp4', SIGNED_AT, 403, 'AccessDenied'],
      ['signature missing', init.url.replace(/&?X-Amz-Signature=[0-9a-f]+/, ''), 'video/mp4',
        SIGNED_AT, 400, 'AuthorizationQueryParametersError'],
      ['wrong region', init.url.replace('%2Feu-west-1%2F', '%2Fus-east-1%2F'), 'video/mp4',
        SIGNED_AT, 400, 'AuthorizationQueryParametersError'],
    ];
    for (const [name, url, type, clock, status, code] of cases) {
      storeTime = clock;
      const res = await put(url, type, Buffer.from('payload'));
      const xml = await res.text();
      assert.equal(res.status, status, `${name}: ${xml}`);
      assert.equal(errorCode(xml), code, name);
      assert.ok(!xml.includes(sig), `${name}: the error body must not echo the signature`);
    }
    for (const key of [init.key, segment.key, `${DEVICE}/${RUN}/${RUN}.m4s`]) {
      assert.ok(!fs.existsSync(objectFile(cloud, key)), key);
    }
    assert.deepEqual(fs.readdirSync(path.join(cloud.dir, 'tmp')), []);

    // The URL is good up to and including the last second of its lifetime.
    storeTime = new Date(SIGNED_AT.getTime() + 60_000);
    assert.equal((await put(init.url, 'video/mp4', Buffer.from('ok'))).status, 200);
  });

  test('reads need a signature unless unsigned reads are on', async (t) => {
    const cloud = await startLocalCloud(t);
    const { init } = await targets(cloud);
    assert.equal((await put(init.url, 'video/mp4', Buffer.from('abc'))).status, 200);
    const plain = `/${BUCKET}/${init.key}`;
    const unsigned = await rawRequest({ port: cloud.storePort, method: 'GET', target: plain });
    assert.equal(unsigned.status, 403);
    assert.equal(errorCode(unsigned.body.toString()), 'AccessDenied');
    // The PUT URL does not work for a GET: the method is signed.
    const asGet = await fetch(init.url);
    assert.equal(errorCode(await asGet.text()), 'SignatureDoesNotMatch');
    const signedGet = await presignTarget({ port: cloud.storePort, method: 'GET', path: plain });
    const got = await rawRequest({ port: cloud.storePort, method: 'GET', target: signedGet });
    assert.equal(got.status, 200);
    assert.equal(got.body.toString(), 'abc');
  });

  test('keys never reach outside the bucket folder', async (t) => {
    const cloud = await startLocalCloud(t, { publicRead: true });
    fs.writeFileSync(path.join(cloud.dir, 'secret.txt'), 'do not serve');
    const keys = ['../../escape', 'a/../../../escape', '%2e%2e/%2e%2e/escape',
      '..%2F..%2Fescape', 'a//b', './a', 'a/.', '%00', 'a%5C..%5C..%5Cescape'];
    for (const key of keys) {
      const target = await presignTarget({
        port: cloud.storePort, method: 'PUT', path: `/${BUCKET}/${key}`, contentType: 'video/mp4',
      });
      const res = await rawRequest({
        port: cloud.storePort, method: 'PUT', target,
        headers: { 'Content-Type': 'video/mp4' }, body: Buffer.from('x'),
      });
      assert.equal(res.status, 400, `${key}: ${res.body}`);
      assert.equal(errorCode(res.body.toString()), 'InvalidArgument', key);
      const read = await rawRequest({
        port: cloud.storePort, method: 'GET', target: `/${BUCKET}/${key.replace('escape', 'secret.txt')}`,
      });
      assert.equal(read.status, 404, key);
    }
    assert.ok(!fs.existsSync(path.join(cloud.dir, 'escape')));
    assert.ok(!fs.existsSync(path.join(cloud.dir, 'objects', 'escape')));
    const tooLong = await presignTarget({
      port: cloud.storePort, method: 'PUT', path: `/${BUCKET}/${'k'.repeat(1025)}`,
    });
    const res = await rawRequest({
      port: cloud.storePort, method: 'PUT', target: tooLong, body: Buffer.from('x'),
    });
    assert.equal(errorCode(res.body.toString()), 'KeyTooLongError');
  });

  test('an upload cut off midway leaves no object behind', async (t) => {
    const cloud = await startLocalCloud(t);
    const { init } = await targets(cloud);
    const url = new URL(init.url);
    await new Promise((resolve, reject) => {
      const socket = connect(cloud.storePort, '127.0.0.1', () => {
        socket.write(`PUT ${url.pathname}${url.search} HTTP/1.1\r\nHost: ${url.host}\r\n` +
          'Content-Type: video/mp4\r\nContent-Length: 100000\r\n\r\n');
        socket.write(Buffer.alloc(1000));
        setImmediate(() => socket.destroy());
      });
      socket.on('close', resolve);
      socket.on('error', reject);
    });
    await cloud.waitForLog(/^store: PUT /);
    assert.ok(!fs.existsSync(objectFile(cloud, init.key)));
    assert.deepEqual(fs.readdirSync(path.join(cloud.dir, 'tmp')), []);
  });
});

describe('test switches', () => {
  const admin = (cloud, method, route, body) => fetch(`${cloud.storeUrl}/_admin/${route}`, {
    method, ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });

  test('fail-put fails matching PUTs a given number of times, then lets them through',
    async (t) => {
      const cloud = await startLocalCloud(t);
      const { init, segment } = await targets(cloud);
      const set = await admin(cloud, 'POST', 'fail-put', { pattern: '\\.m4s$', count: 2 });
      assert.deepEqual(await set.json(), {
        rate_bytes_per_s: 0, fail_put: { pattern: '\\.m4s$', status: 500, remaining: 2 },
      });
      const statuses = [];
      for (const target of [segment, init, segment, segment]) {
        const res = await put(target.url, 'video/mp4', Buffer.from('seg'));
        statuses.push(res.status);
        if (res.status === 500) assert.equal(errorCode(await res.text()), 'InternalError');
      }
      assert.deepEqual(statuses, [500, 200, 500, 200]);
      assert.deepEqual((await (await admin(cloud, 'GET', 'state')).json()).fail_put, null);

      const log = await (await admin(cloud, 'GET', 'requests')).json();
      assert.deepEqual(log.map((e) => [e.method, e.key, e.status]), [
        ['PUT', segment.key, 500], ['PUT', init.key, 200],
        ['PUT', segment.key, 500], ['PUT', segment.key, 200],
      ]);
      assert.ok(log.every((e) => Number.isInteger(e.t_ms)));

      // Without a count the rule holds until it is deleted; other statuses can be chosen.
      await admin(cloud, 'POST', 'fail-put', { pattern: 'init', status: 204 });
      assert.equal((await put(init.url, 'video/mp4', Buffer.from('x'))).status, 204);
      assert.equal((await put(init.url, 'video/mp4', Buffer.from('x'))).status, 204);
      await admin(cloud, 'DELETE', 'fail-put');
      assert.equal((await put(init.url, 'video/mp4', Buffer.from('x'))).status, 200);
    });

  test('bad switch settings are refused with 400', async (t) => {
    const cloud = await startLocalCloud(t);
    const bad = [
      ['fail-put', { pattern: '(' }], ['fail-put', { pattern: 'x', count: 0 }],
      ['fail-put', { pattern: 'x', status: 200 }], ['fail-put', { count: 1 }],
      ['fail-put', [1]], ['rate', { bytes_per_s: -1 }], ['rate', { bytes_per_s: 'fast' }],
      ['rate', null],
    ];
    for (const [route, body] of bad) {
      const res = await admin(cloud, 'POST', route, body);
      assert.equal(res.status, 400, `${route} ${JSON.stringify(body)}`);
    }
    assert.equal((await admin(cloud, 'GET', 'nothing')).status, 404);
  });

  test('a rate-limited store still stores every byte', async (t) => {
    const cloud = await startLocalCloud(t);
    const { init } = await targets(cloud);
    const set = await admin(cloud, 'POST', 'rate', { bytes_per_s: 2 * 1024 * 1024 });
    assert.equal((await set.json()).rate_bytes_per_s, 2 * 1024 * 1024);
    const bytes = randomBytes(256 * 1024);
    assert.equal((await put(init.url, 'video/mp4', bytes)).status, 200);
    assert.ok(fs.readFileSync(objectFile(cloud, init.key)).equals(bytes));
  });

  test('soak mode verifies and counts every PUT but keeps only manifests, init and a sample',
    async (t) => {
      const cloud = await startLocalCloud(t, { keepSampleEvery: 3 });
      const times = [0, 1, 2, 3, 4, 5, 6].map((i) => RUN + i * 30000);
      const res = await postPresign(cloud.presignUrl,
        { init_ts: RUN, run_start_ms: RUN, segment_ts: times });
      assert.equal(res.status, 200, res.text);
      const { init, segments, manifest } = res.json;
      assert.equal((await put(init.url, 'video/mp4', randomBytes(100))).status, 200);
      const bodies = segments.map((_, i) => randomBytes(1000 + i));
      for (const [i, segment] of segments.entries()) {
        // A bad signature is refused and not counted, kept or not.
        const sig = new URL(segment.url).searchParams.get('X-Amz-Signature');
        const bad = segment.url.replace(sig, sig.slice(0, -1) + (sig.endsWith('0') ? '1' : '0'));
        assert.equal((await put(bad, 'video/mp4', bodies[i])).status, 403);
        const ok = await put(segment.url, 'video/mp4', bodies[i]);
        assert.equal(ok.status, 200);
        assert.equal(ok.headers.get('etag'),
          `"${createHash('md5').update(bodies[i]).digest('hex')}"`);
      }
      for (let i = 0; i < 2; i++) {
        assert.equal((await put(manifest.url, 'application/json', Buffer.from(`{"n":${i}}`)))
          .status, 200);
      }
      const kept = segments.map((s) => fs.existsSync(objectFile(cloud, s.key)));
      assert.deepEqual(kept, [true, false, false, true, false, false, true]);
      assert.ok(fs.readFileSync(objectFile(cloud, segments[3].key)).equals(bodies[3]));
      assert.ok(fs.existsSync(objectFile(cloud, init.key)));
      assert.equal(fs.readFileSync(objectFile(cloud, manifest.key), 'utf8'), '{"n":1}');
      assert.deepEqual(fs.readdirSync(path.join(cloud.dir, 'tmp')), []);

      const counts = await (await admin(cloud, 'GET', 'counts')).json();
      const segmentBytes = bodies.reduce((n, b) => n + b.length, 0);
      assert.deepEqual(counts, {
        puts: 10, bytes: 100 + segmentBytes + 14, media_puts: 7, kept_puts: 6, discarded_puts: 4,
      });
    });
});
