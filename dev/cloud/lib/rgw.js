// A real S3 server for development and tests: Ceph's RADOS Gateway from Debian's packages
// (radosgw, ceph-mon, ceph-osd) as a one-machine cluster below one folder, on 127.0.0.1
// and ports nobody else holds: one monitor, one OSD that keeps its objects in memory
// (memstore, written to its folder only when it stops cleanly) and no manager.
//
// The cluster runs without cephx ("auth none"): only this process and its children reach
// it, on loopback. The gateway itself checks S3 signatures as AWS does, against one user
// whose keys are made for each start; its bucket is private (unsigned reads refused) and
// answers cross-origin GETs, so that a browser page elsewhere plays pre-signed URLs.
//
// Every daemon is started with a parent-death signal: if this process dies without
// stopping them, the kernel kills them.
import { spawn, execFile } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const RGW_BINARIES = ['ceph-mon', 'ceph-osd', 'radosgw', 'radosgw-admin', 'monmaptool', 'ceph'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The cluster's configuration: everything below `dir`, nothing from /etc/ceph.
function cephConf({ dir, fsid, monPort, rgwPort, memoryBytes }) {
  return `[global]
fsid = ${fsid}
mon host = v2:127.0.0.1:${monPort}
public addr = 127.0.0.1
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
# Without cephx a client offers only "secure" to the monitor by default and the
# gateway then waits 300 s for an answer that never comes.
ms mon client mode = crc secure
run dir = ${dir}/run
admin socket = ${dir}/run/$name.asok
log file = ${dir}/log/$name.log
pid file = ${dir}/run/$name.pid
crash dir = ${dir}/crash
mon data = ${dir}/mon
osd data = ${dir}/osd
keyring = /dev/null
# A one-monitor cluster need not wait a second to commit each change.
paxos propose interval = 0.1
mon allow pool size one = true
mon warn on pool no redundancy = false
mon warn on insecure global id reclaim allowed = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
osd objectstore = memstore
memstore device bytes = ${memoryBytes}
# A stopping OSD writes its objects to its folder (memstore keeps them only then).
osd fast shutdown = false

[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:${rgwPort}
# No virtual-host buckets: path-style URLs only.
rgw dns name =
# The background threads would delay the gateway's stop by their timers.
rgw enable lc threads = false
rgw enable gc threads = false
rgw enable quota threads = false
`;
}

// options: dir, bucket, region, memoryBytes (the OSD's capacity), log (line => void),
// keep: reuse the cluster a previous start left in `dir` when it stopped cleanly (its
// objects included), on new ports; otherwise, and when that fails, `dir` is wiped and a
// new cluster made. Resolves once the gateway answers and the bucket exists.
export async function startRgw(options) {
  const dir = path.resolve(options.dir);
  const log = options.log ?? (() => {});
  const stateFile = path.join(dir, 'cluster.json');
  if (options.keep) {
    let state = null;
    try {
      state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
    } catch {
      // none yet, or unreadable: a new cluster
    }
    if (state?.stoppedCleanly) {
      try {
        return await startCluster({ ...options, dir, log, state });
      } catch (err) {
        log(`rgw: the cluster in ${dir} did not start again (${err.message.split('\n')[0]}); making a new one`);
      }
    }
  }
  return startCluster({ ...options, dir, log, state: null });
}

// With `state` ({fsid, credentials}) the cluster in `dir` starts again, else a new one.
async function startCluster({ dir, bucket = 'quillbox', region = 'us-east-1', memoryBytes, log, state }) {
  const stateFile = path.join(dir, 'cluster.json');
  if (!state) fs.rmSync(dir, { recursive: true, force: true });
  for (const sub of ['mon', 'osd', 'run', 'log', 'crash']) {
    fs.mkdirSync(path.join(dir, sub), { recursive: true });
  }
  const [monPort, rgwPort] = [await freePort(), await freePort()];
  const fsid = state?.fsid ?? randomUUID();
  const conf = path.join(dir, 'ceph.conf');
  fs.writeFileSync(conf, cephConf({ dir, fsid, monPort, rgwPort, memoryBytes: memoryBytes ?? 4 * 1024 ** 3 }));
  const children = [];
  const tool = (cmd, args) => run(cmd, ['-c', conf, ...args], { timeout: 60_000 });

  function daemon(name, cmd, args) {
    const out = fs.openSync(path.join(dir, 'log', `${name}.out`), 'a');
    const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', cmd, '-f', '-c', conf, ...args],
      { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    child.name = name;
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    children.push(child);
    return child;
  }
  const alive = (child) => child.exitCode === null && child.signalCode === null;
  const logFile = (name) => path.join(dir, 'log', name);
  const logSize = (name) => {
    try {
      return fs.statSync(logFile(name)).size;
    } catch {
      return 0;
    }
  };
  // The log's text from byte `from` on (what this start wrote).
  const logSince = (name, from = 0) => {
    try {
      return fs.readFileSync(logFile(name)).subarray(from).toString('utf8');
    } catch {
      return '';
    }
  };
  const tail = (name) => logSince(name).split('\n').slice(-20).join('\n');
  // Polls `check` every 100 ms while `child` lives, for at most `ms`.
  async function until(check, child, ms, what) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      if (await check()) return;
      if (!alive(child)) break;
      await sleep(100);
    }
    throw new Error(`${what} did not come up:\n${tail(`${child.name}.log`)}${tail(`${child.name}.out`)}`);
  }

  let gateway = null;
  const startGateway = async () => {
    gateway = daemon('client.rgw', 'radosgw', ['-n', 'client.rgw']);
    const answers = async () => {
      try {
        return (await fetch(`http://127.0.0.1:${rgwPort}/`)).status === 200;
      } catch {
        return false;
      }
    };
    await until(answers, gateway, 60_000, 'the gateway');
  };

  async function stopChild(child, signal) {
    if (!alive(child)) return;
    child.kill(signal);
    const done = await Promise.race([child.exited.then(() => true), sleep(15_000)]);
    if (!done) {
      child.kill('SIGKILL');
      await child.exited;
    }
  }

  const started = Date.now();
  try {
    // The monitor's map names its address: a new one for the new port.
    const monmap = path.join(dir, 'monmap');
    await run('monmaptool', ['--create', '--clobber', '--addv', 'a', `[v2:127.0.0.1:${monPort}]`, '--fsid', fsid, monmap]);
    if (state) {
      await tool('ceph-mon', ['-i', 'a', '--inject-monmap', monmap]);
      // Until this start stops cleanly, the OSD's folder may be older than the monitor.
      fs.writeFileSync(stateFile, JSON.stringify({ ...state, stoppedCleanly: false }), { mode: 0o600 });
    } else {
      await tool('ceph-mon', ['--mkfs', '-i', 'a', '--monmap', monmap]);
    }
    const mon = daemon('mon.a', 'ceph-mon', ['-i', 'a']);
    if (!state) {
      const osdUuid = randomUUID();
      // The first command waits for the monitor to form its quorum of one.
      const { stdout: osdId } = await tool('ceph', ['--connect-timeout', '30', 'osd', 'new', osdUuid]);
      if (osdId.trim() !== '0') throw new Error(`unexpected OSD id ${osdId.trim()}`);
      await tool('ceph-osd', ['-i', '0', '--mkfs', '--osd-uuid', osdUuid]);
    }
    const osdLogFrom = logSize('osd.0.log');
    const osd = daemon('osd.0', 'ceph-osd', ['-i', '0']);
    await until(() => logSince('osd.0.log', osdLogFrom).includes('state: booting -> active'), osd, 60_000, 'the OSD');
    if (!alive(mon)) throw new Error(`the monitor ended:\n${tail('mon.a.log')}`);

    let credentials = state?.credentials;
    if (!credentials) {
      credentials = {
        accessKeyId: `QBRGW${randomBytes(8).toString('hex').toUpperCase()}`,
        secretAccessKey: randomBytes(30).toString('base64').replace(/[+/=]/g, 'x'),
      };
      await tool('radosgw-admin', ['-n', 'client.rgw', 'user', 'create', '--uid=quillbox',
        '--display-name=quillbox', `--access-key=${credentials.accessKeyId}`,
        `--secret=${credentials.secretAccessKey}`]);
    }
    await startGateway();
    const endpoint = `http://127.0.0.1:${rgwPort}`;
    // The SDK marks the objects it is given: it gets a copy.
    await createBucket({ endpoint, region, credentials: { ...credentials }, bucket });
    if (!state) fs.writeFileSync(stateFile, JSON.stringify({ fsid, credentials, stoppedCleanly: false }), { mode: 0o600 });
    log(`rgw: ${state ? 'started again' : 'up'} after ${Date.now() - started} ms on ${endpoint}`);

    return {
      endpoint, region, bucket, credentials: { ...credentials }, dir,
      // The gateway alone (a store outage); the cluster behind it keeps its data.
      stopGateway: () => stopChild(gateway, 'SIGKILL'),
      startGateway,
      // With `graceful`, each daemon stops on SIGTERM, gateway first, and the OSD writes
      // its objects to its folder, where the next start with `keep` finds them; otherwise
      // all are killed at once and the objects are gone.
      async stop({ graceful = false } = {}) {
        if (graceful) {
          for (const child of [...children].reverse()) await stopChild(child, 'SIGTERM');
          const clean = children.every((c) => c.exitCode === 0 || c.signalCode === 'SIGTERM');
          fs.writeFileSync(stateFile, JSON.stringify({ fsid, credentials, stoppedCleanly: clean }), { mode: 0o600 });
        } else {
          await Promise.all(children.map((child) => stopChild(child, 'SIGKILL')));
        }
      },
    };
  } catch (err) {
    await Promise.all(children.map((child) => stopChild(child, 'SIGKILL')));
    throw err;
  }
}

// The bucket, private, with a rule that lets pages of any origin GET its objects
// (a read still needs a pre-signed URL).
async function createBucket({ endpoint, region, credentials, bucket }) {
  const { S3Client, CreateBucketCommand, PutBucketCorsCommand } = await import('@aws-sdk/client-s3');
  const client = new S3Client({
    region, endpoint, forcePathStyle: true, credentials,
    requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED',
  });
  try {
    try {
      await client.send(new CreateBucketCommand({ Bucket: bucket }));
    } catch (err) {
      if (err?.name !== 'BucketAlreadyOwnedByYou' && err?.name !== 'BucketAlreadyExists') throw err;
    }
    await client.send(new PutBucketCorsCommand({
      Bucket: bucket,
      CORSConfiguration: {
        CORSRules: [{ AllowedOrigins: ['*'], AllowedMethods: ['GET', 'HEAD'], AllowedHeaders: ['*'],
          ExposeHeaders: ['Content-Length', 'Content-Range'], MaxAgeSeconds: 3600 }],
      },
    }));
  } finally {
    client.destroy();
  }
}
