// Misbehaving peers for the fault matrix, all in the driver's process on loopback.
//
// FaultyCloud: the local cloud's object store (dev/cloud/lib) and presign service (cloud/lib),
// each behind a front server whose behaviour a row switches: the presign front can
// stop listening, answer 500, answer late, answer text or 10 MB of JSON, or hand out
// URLs for other timestamps; the store front can cut uploads midway or restart. The
// URLs are signed for the front's address, so the store verifies them as usual.
//
// RTMP peers: a server answering the handshake with garbage, and one that completes the
// handshake and then floods the client with Window Acknowledgement Size messages.
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { repoRoot, sleep } from '../support/harness.mjs';

const devLib = path.join(repoRoot, 'dev/cloud/lib');
const lib = path.join(repoRoot, 'cloud/lib');
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const TOKEN = 'fault-matrix-token-0123456789';
const DEVICE = 'fault-camera';
const BUCKET = 'quillbox';
const REGION = 'us-east-1';

// A server on a fixed loopback port that can stop listening and start again.
class Front {
  constructor(handler) {
    this.server = http.createServer(handler);
    this.server.requestTimeout = 0;
    this.port = 0;
  }
  async listen() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, '127.0.0.1', () => {
        this.server.off('error', reject);
        this.port = this.server.address().port;
        resolve();
      });
    });
  }
  async close() {
    await new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
  }
}

export class FaultyCloud {
  static async start(dir) {
    const { createObjectStore } = await import(path.join(devLib, 'object_store.js'));
    const { createPresignService } = await import(path.join(lib, 'presign_service.js'));
    const { TokenTable } = await import(path.join(lib, 'tokens.js'));
    const cloud = new FaultyCloud();
    fs.mkdirSync(dir, { recursive: true });
    const logFile = fs.openSync(`${dir}.log`, 'a');
    const log = (line) => fs.writeSync(logFile, `${line}\n`);
    const credentials = {
      accessKeyId: `QBFAULT${randomBytes(6).toString('hex').toUpperCase()}`,
      secretAccessKey: randomBytes(30).toString('base64'),
    };
    cloud.presignMode = 'pass';
    cloud.storeMode = 'pass';
    cloud.store = createObjectStore({
      dataDir: dir, buckets: [BUCKET], credentials, region: REGION, publicRead: true, log,
    });
    cloud.storeHandler = cloud.store.server.listeners('request')[0];
    cloud.storeFront = new Front((req, res) => cloud.storeRequest(req, res));
    await cloud.storeFront.listen();
    cloud.presign = createPresignService({
      bucket: BUCKET, region: REGION, endpoint: `http://127.0.0.1:${cloud.storeFront.port}`,
      forcePathStyle: true, credentials, urlLifetimeS: 900,
      tokens: new TokenTable({ [TOKEN]: DEVICE }), log,
    });
    const presignPort = await cloud.presign.listen(0, '127.0.0.1');
    cloud.realPresign = `http://127.0.0.1:${presignPort}/presign`;
    cloud.presignFront = new Front((req, res) => cloud.presignRequest(req, res));
    await cloud.presignFront.listen();
    cloud.presignUrl = `http://127.0.0.1:${cloud.presignFront.port}/presign?token=${TOKEN}`;
    cloud.objects = path.join(dir, 'objects', BUCKET);
    cloud.pending = new Set();
    // The first signature loads the signer: done now, so that no row pays for it.
    await fetch(cloud.presignUrl, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ init_ts: 1, run_start_ms: 1, segment_ts: [1] }),
    });
    return cloud;
  }

  // Segments stored so far (PUTs of .m4s answered 200), with the wall time of each.
  storedSegments() {
    return this.store.requests().filter((r) => r.method === 'PUT' && r.status === 200 &&
      r.key.endsWith('.m4s'));
  }

  async presignRequest(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const mode = this.presignMode;
    if (mode === '500') return res.writeHead(500).end('internal error');
    if (mode === 'text') return res.writeHead(200, { 'Content-Type': 'text/plain' }).end('<html>ok</html>');
    if (mode === 'huge') {
      const pad = 'x'.repeat(10 * 1024 * 1024);
      return res.writeHead(200, { 'Content-Type': 'application/json' })
        .end(`{"bucket":"quillbox","pad":"${pad}"}`);
    }
    if (mode === 'slow') {
      const timer = setTimeout(() => this.forwardPresign(body, res), 20000);
      this.pending.add(timer);
      res.once('close', () => clearTimeout(timer));
      return undefined;
    }
    return this.forwardPresign(body, res);
  }

  async forwardPresign(body, res) {
    try {
      const answer = await fetch(this.realPresign + `?token=${TOKEN}`,
        { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
      let text = await answer.text();
      if (this.presignMode === 'wrong-ts' && answer.status === 200) {
        // URLs for timestamps one second off: signed and valid, but not the ones asked for.
        const json = JSON.parse(text);
        const asked = JSON.parse(body.toString()).segment_ts ?? [];
        const shifted = await fetch(this.realPresign + `?token=${TOKEN}`, {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ init_ts: 0, run_start_ms: JSON.parse(body).run_start_ms,
            segment_ts: asked.map((t) => t + 1000) }),
        }).then((r) => r.json());
        json.segments = shifted.segments;
        text = JSON.stringify(json);
      }
      res.writeHead(answer.status, { 'Content-Type': 'application/json' }).end(text);
    } catch {
      res.destroy();
    }
  }

  storeRequest(req, res) {
    const media = req.method === 'PUT' && /\.m4s\?/.test(req.url);
    if (media && this.storeMode === 'cut') {
      // Read a little of the body, then drop the connection.
      req.once('data', () => req.socket.destroy());
      return;
    }
    if (media && this.storeMode === 'restart') {
      this.storeMode = 'pass';
      req.once('data', () => this.restartStore());
    }
    this.storeHandler(req, res);
  }

  // Drops every connection, refuses new ones for 3 s, then listens again.
  async restartStore() {
    const port = this.storeFront.port;
    await this.storeFront.close();
    await sleep(3000);
    this.storeFront = new Front((req, res) => this.storeRequest(req, res));
    this.storeFront.port = port;
    await this.storeFront.listen();
  }

  async presignDown() {
    await this.presignFront.close();
  }

  async presignUp() {
    const port = this.presignFront.port;
    this.presignFront = new Front((req, res) => this.presignRequest(req, res));
    this.presignFront.port = port;
    await this.presignFront.listen();
  }

  async close() {
    for (const t of this.pending) clearTimeout(t);
    await Promise.allSettled([this.storeFront.close(), this.presignFront.close(),
      this.store.close(), this.presign.close()]);
  }
}

// A TCP server on loopback running `onSocket` for each connection. Counts connections.
export async function tcpPeer(onSocket) {
  const peer = { connections: 0, sockets: new Set() };
  peer.server = net.createServer((socket) => {
    peer.connections++;
    peer.sockets.add(socket);
    socket.on('error', () => {});
    socket.once('close', () => peer.sockets.delete(socket));
    onSocket(socket);
  });
  await new Promise((resolve) => peer.server.listen(0, '127.0.0.1', resolve));
  peer.port = peer.server.address().port;
  peer.url = `rtmp://127.0.0.1:${peer.port}/live2`;
  peer.close = () => new Promise((resolve) => {
    for (const s of peer.sockets) s.destroy();
    peer.server.close(() => resolve());
  });
  return peer;
}

// Answers every connection with random bytes in place of a handshake.
export function garbageHandshake(socket) {
  socket.once('data', () => socket.write(randomBytes(4096)));
}

// Completes the handshake (S0, S1, S2 echoing C1), then sends Window Acknowledgement
// Size messages on chunk stream 2 as fast as the client reads them, for 10 s.
export function windowAckStorm(socket) {
  let got = Buffer.alloc(0);
  let started = false;
  const message = Buffer.from([0x02, 0, 0, 0, 0, 0, 4, 0x05, 0, 0, 0, 0, 0, 0x26, 0x25, 0xa0]);
  const burst = Buffer.concat(Array(4096).fill(message));
  socket.on('data', (data) => {
    if (started) return;
    got = Buffer.concat([got, data]);
    if (got.length < 1537) return;
    started = true;
    socket.write(Buffer.concat([Buffer.from([3]), Buffer.alloc(1536), got.subarray(1, 1537)]));
    const until = Date.now() + 10000;
    const pump = () => {
      while (Date.now() < until && !socket.destroyed) {
        if (!socket.write(burst)) return socket.once('drain', pump);
      }
      return socket.end();
    };
    pump();
  });
}

// AMF0 values as a server writes them (marker first, big-endian).
export const amf = {
  str: (s) => {
    const b = Buffer.from(s, 'utf8');
    const head = b.length > 0xffff ? Buffer.from([0x0c, 0, 0, 0, 0]) : Buffer.from([0x02, 0, 0]);
    if (b.length > 0xffff) head.writeUInt32BE(b.length, 1); else head.writeUInt16BE(b.length, 1);
    return Buffer.concat([head, b]);
  },
  num: (d) => { const b = Buffer.alloc(9); b.writeDoubleBE(d, 1); return b; },
  nul: () => Buffer.from([0x05]),
  // `members`: [key, encoded value] pairs.
  obj: (members) => Buffer.concat([Buffer.from([0x03]), ...members.flatMap(([k, v]) => {
    const key = Buffer.alloc(2 + Buffer.byteLength(k));
    key.writeUInt16BE(Buffer.byteLength(k));
    key.write(k, 2);
    return [key, v];
  }), Buffer.from([0, 0, 9])]),
};

// One message as fmt 0 chunk and fmt 3 continuations.
function writeMessage(socket, { csid, type, streamId, body, chunkSize }) {
  const head = Buffer.alloc(12);
  head[0] = csid;
  head.writeUIntBE(body.length, 4, 3);
  head[7] = type;
  head.writeUInt32LE(streamId, 8);
  const parts = [head];
  for (let off = 0; off < body.length; off += chunkSize) {
    if (off > 0) parts.push(Buffer.from([0xc0 | csid]));
    parts.push(body.subarray(off, off + chunkSize));
  }
  socket.write(Buffer.concat(parts));
}

// An RTMP ingest that takes the handshake, connect and createStream as a real one does
// and answers publish with `answer(attempt)`: the body of an onStatus command (the
// values after its name and transaction id) for the publishing stream, sent after a Set
// Chunk Size of 64 KiB. `attempt` counts the publishes, from 1. For tcpPeer.
export function scriptedIngest(answer) {
  let publishes = 0;
  const onSocket = (socket) => {
    let got = Buffer.alloc(0);
    let stage = 'c0c1';
    let chunkSize = 128;
    const streams = new Map();
    const send = (csid, type, streamId, body) =>
      writeMessage(socket, { csid, type, streamId, body, chunkSize: 65536 });
    const command = (streamId, name, id, ...values) =>
      send(3, 20, streamId, Buffer.concat([amf.str(name), amf.num(id), ...values]));
    const onMessage = (type, body) => {
      if (type === 1) chunkSize = body.readUInt32BE(0) & 0x7fffffff;
      if (type !== 20 || body[0] !== 0x02) return;
      const name = body.toString('utf8', 3, 3 + body.readUInt16BE(1));
      if (name === 'connect') {
        send(2, 1, 0, Buffer.from([0, 1, 0, 0]));  // Set Chunk Size 65536 for what follows
        command(0, '_result', 1,
          amf.obj([['fmsVer', amf.str('FMS/3,0,1,123')], ['capabilities', amf.num(31)]]),
          amf.obj([['level', amf.str('status')], ['code', amf.str('NetConnection.Connect.Success')],
            ['description', amf.str('Connection succeeded.')]]));
      } else if (name === 'createStream') {
        command(0, '_result', 2, amf.nul(), amf.num(1));
      } else if (name === 'publish') {
        publishes++;
        const values = answer(publishes);
        send(5, 20, 1, Buffer.concat([amf.str('onStatus'), amf.num(0), values]));
      }
    };
    socket.on('data', (data) => {
      got = Buffer.concat([got, data]);
      for (;;) {
        if (stage === 'c0c1') {
          if (got.length < 1537) return;
          socket.write(Buffer.concat([Buffer.from([3]), Buffer.alloc(1536), got.subarray(1, 1537)]));
          got = got.subarray(1537);
          stage = 'c2';
        } else if (stage === 'c2') {
          if (got.length < 1536) return;
          got = got.subarray(1536);
          stage = 'chunks';
        } else {
          // One chunk: basic header, message header, extended timestamp, payload.
          if (got.length < 1) return;
          const fmt = got[0] >> 6;
          let csid = got[0] & 0x3f;
          let off = 1;
          if (csid === 0) { if (got.length < 2) return; csid = got[1] + 64; off = 2; }
          if (csid === 1) { if (got.length < 3) return; csid = got[1] + 256 * got[2] + 64; off = 3; }
          const headerBytes = [11, 7, 3, 0][fmt];
          if (got.length < off + headerBytes) return;
          const s = streams.get(csid) ?? { length: 0, type: 0, parts: [], have: 0, extended: false };
          if (fmt < 3) s.extended = got.readUIntBE(off, 3) === 0xffffff;
          if (fmt < 2) { s.length = got.readUIntBE(off + 3, 3); s.type = got[off + 6]; }
          off += headerBytes + (s.extended ? 4 : 0);
          const take = Math.min(chunkSize, s.length - s.have);
          if (got.length < off + take) return;
          s.parts.push(got.subarray(off, off + take));
          s.have += take;
          got = got.subarray(off + take);
          streams.set(csid, s);
          if (s.have === s.length) {
            const body = Buffer.concat(s.parts);
            s.parts = [];
            s.have = 0;
            onMessage(s.type, body);
          }
        }
      }
    });
  };
  onSocket.publishes = () => publishes;
  return onSocket;
}
