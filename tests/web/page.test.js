// The operator's page as an operator meets it: Debian's Chromium, driven by
// playwright-core, logs in to the camera web server stand-in
// (dev/camera-web), which serves packaging/html and forwards the API to the
// real program recording the simulated camera into the local cloud and
// pushing live towards an ingest that refuses connections. Once at desktop
// width and once at 360 px; a screenshot of each goes to QUILLBOX_WEB_OUT.
//
//   QUILLBOX_BIN=build/quillbox QUILLBOX_WEB_OUT=build/web node --test tests/web/
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const quillboxBin = path.resolve(process.env.QUILLBOX_BIN ?? path.join(root, 'build/quillbox'));
const outDir = path.resolve(process.env.QUILLBOX_WEB_OUT ?? path.join(root, 'build/web'));
const chromiumBin = process.env.CHROMIUM ?? '/usr/bin/chromium';
const STREAM_KEY = 'web-test-stream-KEY-0123';
// The presign URL carries a password in its user information, as some services want.
const PRESIGN_PASSWORD = 'web-test-presign-PASSWORD-4567';
// Every wait for something the page or the program does is bounded by this.
const WAIT_MS = 30000;


const children = [];
let tmp;
let settingsFile;
let pageUrl;
let password;
let browser;

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  children.push(child);
  return child;
}

// Resolves with the first match of `pattern` in the child's output.
function waitForOutput(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`${what} did not come up; output:\n${child.output}`));
    }, WAIT_MS);
    const check = () => {
      const m = child.output.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('exit', () => {
      clearTimeout(timer);
      reject(new Error(`${what} ended; output:\n${child.output}`));
    });
    check();
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, what) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} ended; output:\n${child.output}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} does not listen on ${port}; output:\n${child.output}`);
}

const readSettings = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));

before(async () => {
  assert.ok(fs.existsSync(quillboxBin), `no program at ${quillboxBin}`);
  assert.ok(fs.existsSync(chromiumBin), `no browser at ${chromiumBin} (scripts/install-deps.sh installs it)`);
  tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'qb-web-'));
  await fsp.mkdir(outDir, { recursive: true });

  const cloud = start('node', [path.join(root, 'dev/cloud/start.js'), '--data', path.join(tmp, 'cloud')]);
  const ready = await waitForOutput(cloud, /cloud: ready .*presign_url_file=(\S+)/, 'the local cloud');
  const presignUrl = fs.readFileSync(ready[1], 'utf8').trim()
    .replace('http://', `http://camera:${PRESIGN_PASSWORD}@`);

  const [apiPort, webPort, closedPort] = [await freePort(), await freePort(), await freePort()];
  await fsp.mkdir(path.join(tmp, 'quillbox'));
  settingsFile = path.join(tmp, 'quillbox/config.json');
  fs.writeFileSync(settingsFile, JSON.stringify({
    enabled: true, segment_seconds: 2, presign_url: presignUrl, youtube_enabled: true,
    youtube_stream_key: STREAM_KEY, youtube_ingest_url: `rtmp://127.0.0.1:${closedPort}/live2`,
  }), { mode: 0o600 });
  const quillbox = start(quillboxBin, [], {
    env: { ...process.env, QUILLBOX_DATA_DIR: path.join(tmp, 'quillbox'), API_PORT: String(apiPort),
           QUILLBOX_SPOOL_DIR: path.join(tmp, 'spool'),
           DEVICE_MAC: 'web-test' },
  });
  await waitForOutput(quillbox, /API listening on /, 'quillbox');

  const web = start('bash', [path.join(root, 'dev/camera-web/start.sh'), tmp, String(webPort), String(apiPort)]);
  await waitForPort(webPort, web, 'the camera web server stand-in');
  password = fs.readFileSync(path.join(tmp, 'camera-web/password'), 'utf8');
  pageUrl = `http://127.0.0.1:${webPort}/local/quillbox/`;

  browser = await chromium.launch({ executablePath: chromiumBin, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  for (const child of children.reverse()) {
    if (child.exitCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await ended;
    }
  }
  if (tmp) await fsp.rm(tmp, { recursive: true, force: true });
});

const text = (page, selector) => page.locator(selector).innerText();

for (const { name, viewport, segment } of [
  { name: 'desktop', viewport: { width: 1280, height: 900 }, segment: 7 },
  { name: '360px', viewport: { width: 360, height: 780 }, segment: 9 },
]) {
  test(`the page at ${name} shows both jobs and changes the settings`, async () => {
    const context = await browser.newContext({ viewport, httpCredentials: { username: 'dev', password } });
    try {
      const page = await context.newPage();
      // Whatever the page is given, the stream key is never part of it.
      const answers = [];
      page.on('response', (res) => { answers.push(res.text().catch(() => '')); });
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(e.message));

      await page.goto(pageUrl);
      await page.locator('#rec-running', { hasText: 'Running' }).waitFor({ timeout: WAIT_MS });
      await page.locator('#live-running', { hasText: 'Running' }).waitFor({ timeout: WAIT_MS });
      assert.equal(await text(page, '#live-connected'), 'Not connected');
      await page.locator('#log', { hasText: 'API listening on' }).waitFor({ timeout: WAIT_MS });
      await page.locator('#cpu-now', { hasText: '%' }).waitFor({ timeout: WAIT_MS });

      // Fields are found by their labels, as a screen reader names them.
      const segmentField = page.getByLabel('Segment length');
      const keyField = page.getByLabel(/^Stream key/);
      await page.waitForFunction(() => document.getElementById('segment_seconds').value !== '',
                                 null, { timeout: WAIT_MS });
      assert.equal(await segmentField.inputValue(), String(readSettings().segment_seconds));
      assert.equal(await keyField.inputValue(), '');
      assert.equal(await text(page, '#key-state'), '(set)');
      // Shown without the user information (the password) and the query (the token).
      assert.equal(await page.getByLabel('Presign URL').inputValue(),
                   readSettings().presign_url.split('?')[0].replace(`camera:${PRESIGN_PASSWORD}@`, ''));

      // Only the changed field is sent: the shortened presign URL and the
      // empty key field leave the stored ones alone.
      const before = readSettings();
      await segmentField.fill(String(segment));
      await page.getByRole('button', { name: 'Save' }).click();
      await page.locator('#save-result', { hasText: 'Saved' }).waitFor({ timeout: WAIT_MS });
      assert.deepEqual(readSettings(), { ...before, segment_seconds: segment });
      assert.equal(await segmentField.inputValue(), String(segment));
      assert.equal(await keyField.inputValue(), '');

      // A value the API refuses: its answer stands beside the form, and the
      // settings stay as they were.
      await segmentField.fill('2.5');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.locator('#save-result', { hasText: 'bad json' }).waitFor({ timeout: WAIT_MS });
      assert.match(await text(page, '#save-result'), /^Not saved: bad json$/);
      assert.deepEqual(readSettings(), { ...before, segment_seconds: segment });

      if (viewport.width === 360) {
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(overflow <= 360, `the page is ${overflow} px wide at 360 px`);
      }
      await page.screenshot({ path: path.join(outDir, `page-${name}.png`), fullPage: true });

      assert.equal(await keyField.inputValue(), '');
      const bodies = await Promise.all(answers);
      assert.ok(bodies.length > 5);
      for (const body of bodies) {
        assert.ok(!body.includes(STREAM_KEY), 'an answer carried the stream key');
        assert.ok(!body.includes(PRESIGN_PASSWORD), 'an answer carried the presign password');
      }
      assert.ok(!(await page.content()).includes(STREAM_KEY));
      assert.ok(!(await page.content()).includes(PRESIGN_PASSWORD));
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
}

test('the spool is switched on from the page with its size limit', async () => {
  const context = await browser.newContext({ httpCredentials: { username: 'dev', password } });
  try {
    const page = await context.newPage();
    await page.goto(pageUrl);
    const spoolField = page.getByLabel('Keep segments that cannot be uploaded');
    const sizeField = page.getByLabel('Spool size limit (MB)');
    await spoolField.waitFor({ timeout: WAIT_MS });
    assert.equal(await spoolField.isChecked(), false);
    // The size limit is write-only: an empty field leaves it alone.
    assert.equal(await sizeField.inputValue(), '');
    const before = readSettings();
    await spoolField.check();
    await sizeField.fill('64');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('#save-result', { hasText: 'Saved' }).waitFor({ timeout: WAIT_MS });
    assert.deepEqual(readSettings(), { ...before, spool_enabled: true, spool_max_mb: 64 });
    assert.equal(await spoolField.isChecked(), true);
    // Once stored, the limit is shown; and the save says when the jobs took it up.
    assert.equal(await sizeField.inputValue(), '64');
    await page.locator('#save-result', { hasText: /^Saved: spool_enabled, spool_max_mb\. In effect\.$/ })
      .waitFor({ timeout: WAIT_MS });
    await spoolField.uncheck();
    await page.getByRole('button', { name: 'Save' }).click();
    // The first save's text also begins with "Saved: spool_enabled": wait for this save's own.
    await page.locator('#save-result', { hasText: /^Saved: spool_enabled\./ }).waitFor({ timeout: WAIT_MS });
    assert.deepEqual(readSettings(), { ...before, spool_enabled: false, spool_max_mb: 64 });
  } finally {
    await context.close();
  }
});

test('segments uploaded go up on the page', async () => {
  const context = await browser.newContext({ httpCredentials: { username: 'dev', password } });
  try {
    const page = await context.newPage();
    await page.goto(pageUrl);
    const uploaded = async () => Number(await text(page, '#rec-uploaded'));
    await page.waitForFunction(() => Number(document.getElementById('rec-uploaded').textContent) > 0,
                               null, { timeout: WAIT_MS });
    const first = await uploaded();
    await page.waitForFunction((n) => Number(document.getElementById('rec-uploaded').textContent) > n,
                               first, { timeout: WAIT_MS });
    assert.notEqual(await text(page, '#rec-last-upload'), '–');
  } finally {
    await context.close();
  }
});
