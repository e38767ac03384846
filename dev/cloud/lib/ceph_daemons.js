// What the one-machine Ceph set-ups share (the local gateway of rgw.js and the cluster
// of dev/cluster): a configuration that keeps everything below one folder and on
// loopback, the daemons started from it with a parent-death signal, waits on their logs,
// and the S3 bucket the gateways serve.
//
// The clusters run without cephx ("auth none"): only this process and its children
// reach them, on loopback. The gateways check S3 signatures as AWS does.
import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback port nobody listens on at the moment (the kernel's pick).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The [global] settings every daemon and tool of a cluster below `dir` reads: nothing
// from /etc/ceph, nothing outside `dir`.
export function globalConf({ dir, fsid, monPort }) {
  return `fsid = ${fsid}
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
keyring = /dev/null
# A one-monitor cluster need not wait a second to commit each change.
paxos propose interval = 0.1
mon warn on insecure global id reclaim allowed = false
`;
}

// The gateways' settings: path-style URLs only, and none of the background threads that
// would delay a gateway's stop by their timers.
export const GATEWAY_CONF = `rgw dns name =
rgw enable lc threads = false
rgw enable gc threads = false
rgw enable quota threads = false
`;

// The daemons of one cluster below `dir`, configured by `conf` (a file).
export class CephDaemons {
  constructor(dir, conf) {
    this.dir = dir;
    this.conf = conf;
    this.children = [];
    for (const sub of ['run', 'log', 'crash']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  }

  // Runs a Ceph tool with the cluster's configuration; resolves with its output.
  tool(cmd, args, timeout = 60_000) {
    return run(cmd, ['-c', this.conf, ...args], { timeout });
  }

  // Starts daemon `name` (e.g. "osd.1"), its output in log/<name>.out, killed by the
  // kernel if this process dies first. In a process group of its own: a Ctrl-C at the
  // terminal reaches this process, which stops the daemons in their order.
  start(name, cmd, args) {
    const out = fs.openSync(path.join(this.dir, 'log', `${name}.out`), 'a');
    const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', cmd, '-f', '-c', this.conf, ...args],
      { stdio: ['ignore', out, out], detached: true });
    fs.closeSync(out);
    child.name = name;
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    this.children.push(child);
    child.exited.then(() => { this.children = this.children.filter((c) => c !== child); });
    return child;
  }

  static alive(child) {
    return child !== null && child.exitCode === null && child.signalCode === null;
  }

  logFile(name) {
    return path.join(this.dir, 'log', name);
  }

  logSize(name) {
    try {
      return fs.statSync(this.logFile(name)).size;
    } catch {
      return 0;
    }
  }

  // The log's text from byte `from` on.
  logSince(name, from = 0) {
    try {
      return fs.readFileSync(this.logFile(name)).subarray(from).toString('utf8');
    } catch {
      return '';
    }
  }

  tail(name) {
    return this.logSince(name).split('\n').slice(-20).join('\n');
  }

  // Polls `check` every 100 ms while `child` lives, for at most `ms`.
  async until(check, child, ms, what) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      if (await check()) return;
      if (!CephDaemons.alive(child)) break;
      await sleep(100);
    }
    throw new Error(`${what} did not come up:\n${this.tail(`${child.name}.log`)}${this.tail(`${child.name}.out`)}`);
  }

  // Starts OSD `id` and resolves once it is active (its log says so after `from`).
  async startOsd(id) {
    const name = `osd.${id}`;
    const from = this.logSize(`${name}.log`);
    const osd = this.start(name, 'ceph-osd', ['-i', String(id)]);
    await this.until(() => this.logSince(`${name}.log`, from).includes('state: booting -> active'), osd, 120_000, `the OSD ${id}`);
    return osd;
  }

  // Starts gateway `name` on `port` and resolves once it answers.
  async startGateway(name, port) {
    const gateway = this.start(name, 'radosgw', ['-n', name]);
    const answers = async () => {
      try {
        return (await fetch(`http://127.0.0.1:${port}/`)).status === 200;
      } catch {
        return false;
      }
    };
    await this.until(answers, gateway, 60_000, `the gateway ${name}`);
    return gateway;
  }

  // Stops `child` with `signal`, and kills it when it has not ended after 15 s.
  static async stop(child, signal) {
    if (!CephDaemons.alive(child)) return;
    child.kill(signal);
    const done = await Promise.race([child.exited.then(() => true), sleep(15_000)]);
    if (!done) {
      child.kill('SIGKILL');
      await child.exited;
    }
  }

  killAll() {
    return Promise.all(this.children.map((child) => CephDaemons.stop(child, 'SIGKILL')));
  }
}

// Makes the monitor's store for a monitor on `monPort` (a new one, or, with `again`, the
// map of the one there rewritten for the new port).
export async function makeMonitor(daemons, { fsid, monPort, again = false }) {
  const monmap = path.join(daemons.dir, 'monmap');
  await run('monmaptool', ['--create', '--clobber', '--addv', 'a', `[v2:127.0.0.1:${monPort}]`, '--fsid', fsid, monmap]);
  await daemons.tool('ceph-mon', again ? ['-i', 'a', '--inject-monmap', monmap] : ['--mkfs', '-i', 'a', '--monmap', monmap]);
}

// A new OSD's id and store (`uuid`: its identity, also for making its store again).
export async function makeOsd(daemons, uuid) {
  // The first command waits for the monitor to form its quorum of one.
  const { stdout } = await daemons.tool('ceph', ['--connect-timeout', '30', 'osd', 'new', uuid]);
  const id = Number(stdout.trim());
  if (!Number.isInteger(id)) throw new Error(`unexpected OSD id ${stdout.trim()}`);
  await daemons.tool('ceph-osd', ['-i', String(id), '--mkfs', '--osd-uuid', uuid], 300_000);
  return id;
}

// An S3 user with keys made now; resolves with its credentials.
export async function makeS3User(daemons, gatewayName) {
  const credentials = {
    accessKeyId: `QBRGW${randomBytes(8).toString('hex').toUpperCase()}`,
    secretAccessKey: randomBytes(30).toString('base64').replace(/[+/=]/g, 'x'),
  };
  await daemons.tool('radosgw-admin', ['-n', gatewayName, 'user', 'create', '--uid=quillbox',
    '--display-name=quillbox', `--access-key=${credentials.accessKeyId}`,
    `--secret=${credentials.secretAccessKey}`], 120_000);
  return credentials;
}

// The bucket, private, with a rule that lets pages of any origin GET its objects
// (a read still needs a pre-signed URL).
export async function createBucket({ endpoint, region, credentials, bucket }) {
  const { S3Client, CreateBucketCommand, PutBucketCorsCommand } = await import('@aws-sdk/client-s3');
  const client = new S3Client({
    region, endpoint, forcePathStyle: true, credentials: { ...credentials },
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
