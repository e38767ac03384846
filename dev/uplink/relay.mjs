#!/usr/bin/env node
// TCP relays for the uplink stand-in (uplink.sh): each "<listen host:port>=<target host:port>"
// argument accepts connections on the first address and joins each to a new
// connection to the second, with back-pressure both ways (a slow side slows the
// other). Prints "relay: ready" once every listener is up; ends on SIGTERM.
import net from 'node:net';

const pairs = process.argv.slice(2).map((arg) => {
  const [from, to] = arg.split('=');
  const split = (hp) => {
    const i = hp.lastIndexOf(':');
    return { host: hp.slice(0, i), port: Number(hp.slice(i + 1)) };
  };
  return { from: split(from), to: split(to) };
});

let ready = 0;
for (const { from, to } of pairs) {
  const server = net.createServer((a) => {
    const b = net.connect(to.port, to.host);
    a.setNoDelay(true);
    b.setNoDelay(true);
    a.pipe(b);
    b.pipe(a);
    const end = () => { a.destroy(); b.destroy(); };
    a.once('error', end).once('close', end);
    b.once('error', end).once('close', end);
  });
  server.listen(from.port, from.host, () => {
    if (++ready === pairs.length) console.log('relay: ready');
  });
  server.once('error', (err) => {
    console.error(`relay: ${from.host}:${from.port}: ${err.message}`);
    process.exit(1);
  });
}
process.on('SIGTERM', () => process.exit(0));
