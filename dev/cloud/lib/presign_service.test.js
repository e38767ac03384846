import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { describe, test } from 'node:test';
import {
  BUCKET, DEVICE, TOKEN, postPresign, rawRequest, startLocalCloud,
} from '../testing/local_cloud_fixture.js';

const RUN = 1700000000000;
const SIGNING_TIME = new Date('2024-05-06T07:08:09Z');

// The answer's text with every "url" value replaced by "<url>", so that the member
// order and shape can be compared byte for byte.
const withoutUrls = (text) => text.replace(/"url":"[^"]*"/g, '"url":"<url>"');

describe('presign answers', () => {
  const cases = [
    {
      name: 'init request: init and manifest, no segments',
      body: `{"init_ts":${RUN},"run_start_ms":${RUN},"segment_ts":null}`,
      want: `{"bucket":"${BUCKET}","init":{"ts":${RUN},"key":"${DEVICE}/${RUN}/init.mp4",` +
        `"url":"<url>"},"manifest":{"key":"${DEVICE}/${RUN}/manifest.json","url":"<url>"}}`,
    },
    {
      name: 'segment request: one entry per timestamp, in request order, and manifest',
      body: `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":[${RUN + 20000},${RUN + 10000}]}`,
      want: `{"bucket":"${BUCKET}","segments":[` +
        `{"ts":${RUN + 20000},"key":"${DEVICE}/${RUN}/${RUN + 20000}.m4s","url":"<url>"},` +
        `{"ts":${RUN + 10000},"key":"${DEVICE}/${RUN}/${RUN + 10000}.m4s","url":"<url>"}],` +
        `"manifest":{"key":"${DEVICE}/${RUN}/manifest.json","url":"<url>"}}`,
    },
    {
      name: 'segment_ts missing and no init: manifest only',
      body: `{"init_ts":0,"run_start_ms":${RUN}}`,
      want: `{"bucket":"${BUCKET}","manifest":{"key":"${DEVICE}/${RUN}/manifest.json","url":"<url>"}}`,
    },
    {
      name: 'empty segment list: empty segments member',
      body: `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":[]}`,
      want: `{"bucket":"${BUCKET}","segments":[],` +
        `"manifest":{"key":"${DEVICE}/${RUN}/manifest.json","url":"<url>"}}`,
    },
    {
      name: 'init and segments together; unknown members ignored',
      body: `{"run_start_ms":${RUN},"segment_ts":[${RUN}],"init_ts":${RUN},"extra":true}`,
      want: `{"bucket":"${BUCKET}","init":{"ts":${RUN},"key":"${DEVICE}/${RUN}/init.mp4",` +
        `"url":"<url>"},"segments":[{"ts":${RUN},"key":"${DEVICE}/${RUN}/${RUN}.m4s",` +
        `"url":"<url>"}],"manifest":{"key":"${DEVICE}/${RUN}/manifest.json","url":"<url>"}}`,
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const cloud = await startLocalCloud(t, { presignNow: () => SIGNING_TIME });
      const res = await postPresign(cloud.presignUrl, c.body);
      assert.equal(res.status, 200);
      assert.equal(withoutUrls(res.text), c.want);
    });
  }

  test('URLs are path-style, bound to their content type and free of checksums', async (t) => {
    const cloud = await startLocalCloud(t, { presignNow: () => SIGNING_TIME, urlLifetimeS: 120 });
    const res = await postPresign(cloud.presignUrl,
      { init_ts: RUN, run_start_ms: RUN, segment_ts: [RUN] });
    const targets = [res.json.init, ...res.json.segments, res.json.manifest];
    for (const target of targets) {
      const url = new URL(target.url);
      assert.equal(url.origin, cloud.storeUrl);
      assert.equal(url.pathname, `/${BUCKET}/${target.key}`);
      assert.equal(url.searchParams.get('X-Amz-SignedHeaders'), 'content-type;host');
      assert.equal(url.searchParams.get('X-Amz-Expires'), '120');
      assert.equal(url.searchParams.get('X-Amz-Date'), '20240506T070809Z');
      assert.ok(![...url.searchParams.keys()].some((k) => /checksum/i.test(k)), target.url);
    }
  });
});

describe('presign refusals', () => {
  const big = (n) => `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":null}`.padEnd(n, ' ');
  const badBodies = [
    ['not JSON', 'init_ts=1', 'body is not valid JSON'],
    ['empty body', '', 'body is not valid JSON'],
    ['two JSON values', `{"init_ts":0,"run_start_ms":1} {}`, 'body is not valid JSON'],
    ['an array', '[1,2]', 'body must be a JSON object'],
    ['null', 'null', 'body must be a JSON object'],
    ['init_ts missing', `{"run_start_ms":${RUN}}`, 'init_ts: missing'],
    ['run_start_ms null', '{"init_ts":0,"run_start_ms":null}', 'run_start_ms: want an integer'],
    ['init_ts a string', `{"init_ts":"${RUN}","run_start_ms":${RUN}}`, 'init_ts: want an integer'],
    ['init_ts a fraction', `{"init_ts":1.5,"run_start_ms":${RUN}}`, 'init_ts: want an integer'],
    ['negative init_ts', `{"init_ts":-1,"run_start_ms":${RUN}}`, 'init_ts: must not be negative'],
    ['run_start_ms 1e300', '{"init_ts":0,"run_start_ms":1e300}', 'run_start_ms: too large'],
    ['run_start_ms beyond 2^64', '{"init_ts":0,"run_start_ms":123456789012345678901}',
      'run_start_ms: too large'],
    ['segment_ts a number', `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":5}`,
      'segment_ts: want an array'],
    ['segment_ts an object', `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":{"0":1}}`,
      'segment_ts: want an array'],
    ['segment_ts holding a string', `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":[1,"2"]}`,
      'segment_ts[1]: want an integer'],
    ['segment_ts holding null', `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":[null]}`,
      'segment_ts[0]: want an integer'],
    ['negative segment timestamp', `{"init_ts":0,"run_start_ms":${RUN},"segment_ts":[-5]}`,
      'segment_ts[0]: must not be negative'],
    ['too many segments',
      JSON.stringify({ init_ts: 0, run_start_ms: RUN, segment_ts: Array(257).fill(RUN) }),
      'segment_ts: more than 256 entries'],
    ['body over 64 KiB', big(64 * 1024 + 1), 'request body over 65536 bytes'],
  ];
  test('bad bodies get 400 with a text naming the fault', async (t) => {
    const cloud = await startLocalCloud(t);
    for (const [name, body, want] of badBodies) {
      const res = await postPresign(cloud.presignUrl, body);
      assert.equal(res.status, 400, name);
      assert.ok(res.text.startsWith(`bad request: ${want}`), `${name}: ${res.text}`);
    }
    // The limit itself is allowed.
    assert.equal((await postPresign(cloud.presignUrl, big(64 * 1024))).status, 200);
  });

  test('a body over 64 KiB sent without a length is cut off too', async (t) => {
    const cloud = await startLocalCloud(t);
    const res = await fetch(cloud.presignUrl, {
      method: 'POST',
      body: new Blob([big(200 * 1024)]).stream(),
      duplex: 'half',
    });
    assert.equal(res.status, 400);
    assert.equal(await res.text(), 'bad request: request body over 65536 bytes');
  });

  test('unknown or missing token gets 403 before the body is looked at', async (t) => {
    const cloud = await startLocalCloud(t);
    const targets = [
      cloud.presignBase,
      `${cloud.presignBase}?token=`,
      `${cloud.presignBase}?token=${TOKEN}x`,
      `${cloud.presignBase}?token=${TOKEN.slice(0, -1)}`,
      `${cloud.presignBase}?tok=${TOKEN}`,
    ];
    for (const url of targets) {
      const res = await postPresign(url, 'not JSON');
      assert.equal(res.status, 403, url);
      assert.equal(res.text, 'unknown or missing token');
    }
  });

  test('other methods get 405', async (t) => {
    const cloud = await startLocalCloud(t);
    const res = await fetch(cloud.presignUrl);
    assert.equal(res.status, 405);
    assert.equal(res.headers.get('allow'), 'POST');
  });
});

test('no input stops the service from answering', async (t) => {
  const cloud = await startLocalCloud(t);
  const valid = Buffer.from(`{"init_ts":${RUN},"run_start_ms":${RUN},"segment_ts":[${RUN}]}`);
  // Deterministic mutations of a valid body: each byte in turn replaced by an odd one.
  const odd = [0x00, 0x22, 0x2d, 0x5b, 0x7d, 0xff, 0x31];
  for (let i = 0; i < valid.length; i++) {
    const body = Buffer.from(valid);
    body[i] = odd[i % odd.length];
    const res = await postPresign(cloud.presignUrl, body);
    assert.ok([200, 400].includes(res.status), `byte ${i}: ${res.status}`);
  }
  // Malformed request lines and a client that leaves mid-body.
  const port = Number(new URL(cloud.presignBase).port);
  const badEscape = await rawRequest({
    port, method: 'POST', target: '/presign?token=%E0%A4%A', body: Buffer.from('{}'),
  });
  assert.equal(badEscape.status, 403);
  await new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1', () => {
      socket.end(`POST /presign?token=${TOKEN} HTTP/1.1\r\nHost: x\r\n` +
        'Content-Length: 100\r\n\r\n{"in', resolve);
    });
  });
  const after = await postPresign(cloud.presignUrl, { init_ts: RUN, run_start_ms: RUN });
  assert.equal(after.status, 200);
});

test('the service never logs a token, a URL or a signature', async (t) => {
  const cloud = await startLocalCloud(t);
  const signatures = [];
  const ok = await postPresign(cloud.presignUrl,
    { init_ts: RUN, run_start_ms: RUN, segment_ts: [RUN, RUN + 1] });
  for (const target of [ok.json.init, ...ok.json.segments, ok.json.manifest]) {
    signatures.push(new URL(target.url).searchParams.get('X-Amz-Signature'));
  }
  await postPresign(cloud.presignUrl, '{"init_ts":-1}');
  await postPresign(`${cloud.presignBase}?token=wrong-${TOKEN}`, '{}');
  await postPresign(cloud.presignBase.replace('/presign', `/${TOKEN}`), '{}');
  await fetch(ok.json.init.url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: 'x' });
  await fetch(ok.json.manifest.url, { method: 'PUT', body: 'x' });

  assert.ok(cloud.logs.length >= 6, cloud.logs.join('\n'));
  const all = cloud.logs.join('\n');
  for (const secret of [TOKEN, ...signatures, 'X-Amz-', 'token=', '?']) {
    assert.ok(!all.includes(secret), `log holds ${secret}:\n${all}`);
  }
});
