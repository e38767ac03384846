// The cloud side at small fleet scale on one machine, below one folder and on loopback:
// a Ceph cluster (ceph_cluster.js: a monitor, three OSDs, every object three times, two
// RADOS Gateways), two presign and two playback instances (cloud/presign.js and
// cloud/playback.js as deployed, from one settings file), and HAProxy in front of the
// gateways and of each service.
//
// Every daemon and instance has a name ("osd.1", "client.rgw.a", "presign-2",
// "playback-1", "haproxy") by which it can be killed and started again (the failure
// drills), and is killed by the kernel if this process dies.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, sleep } from '../cloud/lib/ceph_daemons.js';
import { startCephCluster } from './ceph_cluster.js';
import { startHaproxy } from './haproxy.js';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// One instance of a service: `node cloud/<script> --config <conf>` with `env`; resolves
// with the child once it printed its "listening" line.
async function startInstance({ dir, name, script, conf, env }) {
  const logFile = path.join(dir, 'log', `${name}.log`);
  const from = fs.existsSync(logFile) ? fs.statSync(logFile).size : 0;
  const out = fs.openSync(logFile, 'a');
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', process.execPath,
    path.join(repoRoot, 'cloud', script), '--config', conf],
  { stdio: ['ignore', out, out], env: { PATH: process.env.PATH, ...env }, detached: true });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 30_000;
  for (;;) {
    const text = fs.readFileSync(logFile).subarray(from).toString('utf8');
    if (/ listening on /.test(text)) return child;
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`${name} did not start:\n${text.slice(-2000)}`);
    await sleep(100);
  }
}

const alive = (child) => child && child.exitCode === null && child.signalCode === null;

async function stopChild(child, signal = 'SIGTERM') {
  if (!alive(child)) return;
  child.kill(signal);
  if (!(await Promise.race([child.exited.then(() => true), sleep(10_000)]))) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

// options: dir (wiped first), tokens ({token: device id}), operators ({token: name}),
// presign and playback (instances, 2 each), osds (3), size (3), gateways (2), bucket,
// region, log (line => void).
export async function startCluster(options) {
  const dir = path.resolve(options.dir);
  const log = options.log ?? (() => {});
  const { presign = 2, playback = 2, bucket = 'quillbox', region = 'us-east-1' } = options;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'log'), { recursive: true });
  const started = Date.now();
  const ceph = await startCephCluster({
    dir: path.join(dir, 'ceph'), osds: options.osds, size: options.size, gateways: options.gateways,
    bucket, region, log,
  });
  const instances = new Map(); // name → {child, start()}
  let haproxy = null;
  try {
    const tokensFile = path.join(dir, 'tokens.json');
    fs.writeFileSync(tokensFile, JSON.stringify(options.tokens), { mode: 0o600 });
    const operatorsFile = path.join(dir, 'operators.json');
    fs.writeFileSync(operatorsFile, JSON.stringify(options.operators), { mode: 0o600 });

    // The front ports are known before HAProxy starts: the services sign URLs for the
    // gateways' front.
    const servers = {
      s3: ceph.gateways.map((g) => ({ name: g.name.replace('client.', ''), port: g.port })),
      presign: [],
      playback: [],
    };
    for (let i = 1; i <= presign; i++) servers.presign.push({ name: `presign-${i}`, port: await freePort() });
    for (let i = 1; i <= playback; i++) servers.playback.push({ name: `playback-${i}`, port: await freePort() });
    const groups = [
      { name: 's3', servers: servers.s3, check: 'GET /' },
      // The presign requests' timings as the load balancer sees them (haproxy.log).
      { name: 'presign', servers: servers.presign, check: 'GET /healthz', log: true },
      { name: 'playback', servers: servers.playback, check: 'GET /healthz' },
    ];
    const s3Port = await freePort();
    groups[0].frontPort = s3Port;
    const conf = path.join(dir, 'cloud.conf');
    fs.writeFileSync(conf, [
      `S3_BUCKET=${bucket}`, `S3_REGION=${region}`, `S3_ENDPOINT=http://127.0.0.1:${s3Port}`,
      `AWS_ACCESS_KEY_ID=${ceph.credentials.accessKeyId}`, `AWS_SECRET_ACCESS_KEY=${ceph.credentials.secretAccessKey}`,
      `PRESIGN_TOKENS_FILE=${tokensFile}`, 'PRESIGN_HOST=127.0.0.1',
      `PLAYBACK_TOKENS_FILE=${operatorsFile}`, 'PLAYBACK_HOST=127.0.0.1', '',
    ].join('\n'), { mode: 0o600 });
    const env = { AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED: 'true' };
    for (const s of servers.presign) {
      const start = () => startInstance({ dir, name: s.name, script: 'presign.js', conf, env: { ...env, PRESIGN_PORT: String(s.port) } });
      instances.set(s.name, { start, child: await start() });
    }
    for (const s of servers.playback) {
      const start = () => startInstance({ dir, name: s.name, script: 'playback.js', conf, env: { ...env, PLAYBACK_PORT: String(s.port) } });
      instances.set(s.name, { start, child: await start() });
    }
    const startProxy = async () => (haproxy = await startHaproxy(dir, groups)).child;
    instances.set('haproxy', { start: startProxy, child: await startProxy() });
    log(`cluster: services up after ${Date.now() - started} ms`);

    const fronts = haproxy.fronts;
    return {
      dir, bucket, region, credentials: ceph.credentials, tokensFile, operatorsFile,
      s3: `http://127.0.0.1:${fronts.s3}`,
      presignUrl: `http://127.0.0.1:${fronts.presign}/presign`,
      playbackUrl: `http://127.0.0.1:${fronts.playback}/`,
      gateways: ceph.gateways,
      // Every daemon and instance: [{name, pid, alive}].
      status() {
        const cephNames = ceph.names().map((name) => ({ name, alive: ceph.alive(name), pid: ceph.pid(name) }));
        const ours = [...instances].map(([name, i]) => ({ name, alive: alive(i.child), pid: i.child?.pid ?? null }));
        return [...cephNames, ...ours];
      },
      osdsUp: () => ceph.osdsUp(),
      async kill(name) {
        if (instances.has(name)) return stopChild(instances.get(name).child, 'SIGKILL');
        return ceph.kill(name);
      },
      async start(name) {
        const instance = instances.get(name);
        if (!instance) return ceph.start(name);
        if (!alive(instance.child)) instance.child = await instance.start();
        return undefined;
      },
      // HAProxy first (no new requests), then the services, then the cluster.
      async stop() {
        for (const name of ['haproxy', ...[...instances.keys()].filter((n) => n !== 'haproxy')]) {
          await stopChild(instances.get(name).child);
        }
        await ceph.stop();
      },
    };
  } catch (err) {
    await Promise.all([...instances.values()].map((i) => stopChild(i.child, 'SIGKILL')));
    if (haproxy) await stopChild(haproxy.child, 'SIGKILL');
    await ceph.stop();
    throw err;
  }
}
