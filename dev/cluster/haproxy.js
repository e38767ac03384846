// HAProxy in front of the cluster's gateways and services, on loopback, one front port
// per backend group; every server is health-checked each second, and a request whose
// server went away (refused, reset, silent) is sent to another one, as a load balancer
// in front of a real deployment does (cloud/deploy/haproxy.cfg).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { freePort, sleep } from '../cloud/lib/ceph_daemons.js';

// groups: [{name, servers: [{name, port}], check: "GET /path", frontPort, log}]; a group
// with `log` logs each request on standard output: when it ended (s.ms), the server, and
// HAProxy's timers (ms: the request header, queue, connect, server response, total).
function haproxyConf(groups) {
  const sections = groups.map((g) => `
frontend ${g.name}
    bind 127.0.0.1:${g.frontPort}
    default_backend ${g.name}
${g.log ? `    log stdout format raw local0
    log-format "%Ts.%ms %b %s %TR %Tw %Tc %Tr %Ta %ST"
` : ''}
backend ${g.name}
    balance roundrobin
    option httpchk ${g.check}
    http-check expect status 200
    # Requests are idempotent here (signing, storing a key's bytes, reading): one that
    # found its server gone goes to another one (those whose body fits a buffer).
    retry-on conn-failure empty-response response-timeout
${g.servers.map((s) => `    server ${s.name} 127.0.0.1:${s.port} check inter 1s fall 2 rise 1`).join('\n')}
`);
  return `global
    maxconn 8000
    nbthread 1

defaults
    mode http
    timeout connect 2s
    timeout client 60s
    timeout server 30s
    timeout http-request 10s
    timeout http-keep-alive 30s
    option http-keep-alive
    retries 3
    option redispatch 1
${sections.join('')}`;
}

const listening = (port) => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
  socket.once('error', () => resolve(false));
});

// Starts HAProxy below `dir` for `groups`, each on its `frontPort` (given one when it has
// none: a start again keeps them); resolves with {fronts: {name: port}, child} once every
// front port listens. It is killed by the kernel if this process dies.
export async function startHaproxy(dir, groups) {
  for (const g of groups) g.frontPort ??= await freePort();
  const conf = path.join(dir, 'haproxy.cfg');
  fs.writeFileSync(conf, haproxyConf(groups));
  const out = fs.openSync(path.join(dir, 'haproxy.log'), 'a');
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', 'haproxy', '-db', '-f', conf],
    { stdio: ['ignore', out, out], detached: true });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 20_000;
  for (;;) {
    if ((await Promise.all(groups.map((g) => listening(g.frontPort)))).every(Boolean)) break;
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`HAProxy did not start:\n${fs.readFileSync(path.join(dir, 'haproxy.log'), 'utf8').slice(-2000)}`);
    }
    await sleep(100);
  }
  return { fronts: Object.fromEntries(groups.map((g) => [g.name, g.frontPort])), child };
}
