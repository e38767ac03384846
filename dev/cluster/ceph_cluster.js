// A Ceph cluster on one machine, below one folder and on loopback, from Debian's
// packages: one monitor, `osds` OSDs that keep their objects in a file each (BlueStore
// on a sparse file, so that an OSD killed and started again finds them), every pool
// replicated `size` times across the OSDs, and `gateways` RADOS Gateways on ports of
// their own, all serving one S3 user and one bucket. No manager: nothing here needs one.
//
// Every daemon is started with a parent-death signal (ceph_daemons.js): if this process
// dies without stopping them, the kernel kills them.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  CephDaemons, createBucket, freePort, GATEWAY_CONF, globalConf, makeMonitor, makeOsd, makeS3User,
} from '../cloud/lib/ceph_daemons.js';

function cephConf({ dir, fsid, monPort, gateways, size, osdBytes }) {
  return `[global]
${globalConf({ dir, fsid, monPort })}mon data = ${dir}/mon/$name
osd data = ${dir}/osd/$name
osd pool default size = ${size}
osd pool default min size = ${Math.min(size, 2)}
osd pool default pg num = 16
osd pool default pgp num = 16
# All OSDs are on this host: the copies go to different OSDs.
osd crush chooseleaf type = 0
osd objectstore = bluestore
bluestore block create = true
bluestore block size = ${osdBytes}
bluestore fsck on mount = false
osd memory target = 1073741824
# A killed OSD is marked down at once (its peers' connections are refused); one that
# stays away longer than this is marked out and its copies made again elsewhere.
mon osd down out interval = 600
# Two cores for the whole cluster: fewer threads per OSD.
osd op num shards = 2
osd op num threads per shard = 1
# The daemons' debug logs kept in memory cost a third of an OSD's time per write.
debug osd = 1/0
debug bluestore = 0/0
debug bluefs = 0/0
debug rocksdb = 0/0
debug bdev = 0/0
debug ms = 0/0
debug monc = 0/0
debug objecter = 0/0
debug rados = 0/0
debug rgw = 0/0
debug paxos = 0/0
debug mon = 0/0
debug finisher = 0/0
debug heartbeatmap = 0/0
debug throttle = 0/0

[client]
${GATEWAY_CONF}
${gateways.map((g) => `[${g.name}]\nrgw frontends = beast endpoint=127.0.0.1:${g.port}\n`).join('\n')}`;
}

// options: dir (wiped first), osds (3), size (replicas, 3), gateways (2), bucket,
// region, osdBytes (each OSD's file, sparse; 8 GiB), log (line => void).
// Resolves with {gateways: [{name, port, endpoint}], osds: [ids], credentials, bucket,
// region, kill(name), start(name), stop()} once every gateway answers and the bucket
// exists.
export async function startCephCluster(options) {
  const dir = path.resolve(options.dir);
  const { osds = 3, size = 3, bucket = 'quillbox', region = 'us-east-1', osdBytes = 8 * 1024 ** 3 } = options;
  const log = options.log ?? (() => {});
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'mon'), { recursive: true });
  // A new cluster numbers its OSDs from 0.
  for (let id = 0; id < osds; id++) fs.mkdirSync(path.join(dir, 'osd', `osd.${id}`), { recursive: true });
  const monPort = await freePort();
  const gateways = [];
  for (let i = 0; i < (options.gateways ?? 2); i++) {
    const port = await freePort();
    gateways.push({ name: `client.rgw.${String.fromCharCode(97 + i)}`, port, endpoint: `http://127.0.0.1:${port}` });
  }
  const fsid = randomUUID();
  const conf = path.join(dir, 'ceph.conf');
  fs.writeFileSync(conf, cephConf({ dir, fsid, monPort, gateways, size, osdBytes }));
  const daemons = new CephDaemons(dir, conf);
  // The daemon running under each name, for the drills.
  const running = new Map();
  const started = Date.now();
  try {
    await makeMonitor(daemons, { fsid, monPort });
    running.set('mon.a', daemons.start('mon.a', 'ceph-mon', ['-i', 'a']));
    const ids = [];
    for (let i = 0; i < osds; i++) {
      ids.push(await makeOsd(daemons, randomUUID()));
    }
    await Promise.all(ids.map(async (id) => running.set(`osd.${id}`, await daemons.startOsd(id))));
    log(`cluster: ${osds} OSDs up after ${Date.now() - started} ms`);
    const credentials = await makeS3User(daemons, gateways[0].name);
    for (const g of gateways) running.set(g.name, await daemons.startGateway(g.name, g.port));
    await createBucket({ endpoint: gateways[0].endpoint, region, credentials, bucket });
    log(`cluster: ${gateways.length} gateways up after ${Date.now() - started} ms`);

    return {
      dir, gateways, osds: ids, credentials: { ...credentials }, bucket, region, conf,
      names: () => [...running.keys()],
      alive: (name) => CephDaemons.alive(running.get(name) ?? null),
      pid: (name) => running.get(name)?.pid ?? null,
      // Kills daemon `name` ("osd.1", "client.rgw.a") as a crash would.
      async kill(name) {
        const child = running.get(name);
        if (!child) throw new Error(`no daemon ${name}`);
        await CephDaemons.stop(child, 'SIGKILL');
      },
      // Starts daemon `name` again, with what it kept; resolves once it serves.
      async start(name) {
        if (CephDaemons.alive(running.get(name) ?? null)) return;
        if (name.startsWith('osd.')) {
          running.set(name, await daemons.startOsd(Number(name.slice(4))));
        } else {
          const g = gateways.find((x) => x.name === name);
          if (!g) throw new Error(`no daemon ${name}`);
          running.set(name, await daemons.startGateway(g.name, g.port));
        }
      },
      // The OSDs the monitor counts as up.
      async osdsUp() {
        const { stdout } = await daemons.tool('ceph', ['--connect-timeout', '10', 'osd', 'dump', '--format', 'json'], 15_000);
        return JSON.parse(stdout).osds.filter((o) => o.up === 1).map((o) => o.osd);
      },
      // Gateways first, then the OSDs, then the monitor, each on SIGTERM.
      async stop() {
        const order = [...gateways.map((g) => g.name), ...ids.map((id) => `osd.${id}`), 'mon.a'];
        for (const name of order) {
          const child = running.get(name);
          if (child) await CephDaemons.stop(child, 'SIGTERM');
        }
        await daemons.killAll();
      },
    };
  } catch (err) {
    await daemons.killAll();
    throw err;
  }
}
