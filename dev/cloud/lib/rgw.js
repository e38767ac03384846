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
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  CephDaemons, createBucket, freePort, GATEWAY_CONF, globalConf, makeMonitor, makeOsd, makeS3User,
} from './ceph_daemons.js';

export const RGW_BINARIES = ['ceph-mon', 'ceph-osd', 'radosgw', 'radosgw-admin', 'monmaptool', 'ceph'];

// The cluster's configuration: everything below `dir`, nothing from /etc/ceph.
function cephConf({ dir, fsid, monPort, rgwPort, memoryBytes }) {
  return `[global]
${globalConf({ dir, fsid, monPort })}mon data = ${dir}/mon
osd data = ${dir}/osd
mon allow pool size one = true
mon warn on pool no redundancy = false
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
${GATEWAY_CONF}`;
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
  for (const sub of ['mon', 'osd']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  const [monPort, rgwPort] = [await freePort(), await freePort()];
  const fsid = state?.fsid ?? randomUUID();
  const conf = path.join(dir, 'ceph.conf');
  const daemons = new CephDaemons(dir, conf);
  fs.writeFileSync(conf, cephConf({ dir, fsid, monPort, rgwPort, memoryBytes: memoryBytes ?? 4 * 1024 ** 3 }));

  let gateway = null;
  const startGateway = async () => {
    gateway = await daemons.startGateway('client.rgw', rgwPort);
  };

  const started = Date.now();
  try {
    // The monitor's map names its address: a new one for the new port.
    await makeMonitor(daemons, { fsid, monPort, again: Boolean(state) });
    if (state) {
      // Until this start stops cleanly, the OSD's folder may be older than the monitor.
      fs.writeFileSync(stateFile, JSON.stringify({ ...state, stoppedCleanly: false }), { mode: 0o600 });
    }
    const mon = daemons.start('mon.a', 'ceph-mon', ['-i', 'a']);
    if (!state) {
      const id = await makeOsd(daemons, randomUUID());
      if (id !== 0) throw new Error(`unexpected OSD id ${id}`);
    }
    await daemons.startOsd(0);
    if (!CephDaemons.alive(mon)) throw new Error(`the monitor ended:\n${daemons.tail('mon.a.log')}`);

    const credentials = state?.credentials ?? await makeS3User(daemons, 'client.rgw');
    await startGateway();
    const endpoint = `http://127.0.0.1:${rgwPort}`;
    await createBucket({ endpoint, region, credentials, bucket });
    if (!state) fs.writeFileSync(stateFile, JSON.stringify({ fsid, credentials, stoppedCleanly: false }), { mode: 0o600 });
    log(`rgw: ${state ? 'started again' : 'up'} after ${Date.now() - started} ms on ${endpoint}`);

    return {
      endpoint, region, bucket, credentials: { ...credentials }, dir,
      // The gateway alone (a store outage); the cluster behind it keeps its data.
      stopGateway: () => CephDaemons.stop(gateway, 'SIGKILL'),
      startGateway,
      // With `graceful`, each daemon stops on SIGTERM, gateway first, and the OSD writes
      // its objects to its folder, where the next start with `keep` finds them; otherwise
      // all are killed at once and the objects are gone.
      async stop({ graceful = false } = {}) {
        if (graceful) {
          const children = [...daemons.children];
          for (const child of [...children].reverse()) await CephDaemons.stop(child, 'SIGTERM');
          const clean = children.every((c) => c.exitCode === 0 || c.signalCode === 'SIGTERM');
          fs.writeFileSync(stateFile, JSON.stringify({ fsid, credentials, stoppedCleanly: clean }), { mode: 0o600 });
        } else {
          await daemons.killAll();
        }
      },
    };
  } catch (err) {
    await daemons.killAll();
    throw err;
  }
}
