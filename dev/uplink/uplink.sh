#!/usr/bin/env bash
# The camera's uplink as a real link for tests and benchmarks: a network
# namespace for the camera, joined to the host by a veth pair whose camera side
# sends through a token bucket (tc tbf) at a chosen rate. Everything quillbox
# sends (the live push and the recording's uploads alike) leaves through that
# one limited link. The local peers keep listening on the host's loopback:
# relays (relay.mjs) carry the camera's loopback ports to the host's, and the
# host's API port to the camera's, so URLs and ports stay as they are.
#
#   uplink.sh check                   exit 0 when namespaces and tc work here
#   uplink.sh up <name> <kbit/s|unlimited> <host ports> <camera ports> <log dir>
#                                     ports comma-separated: host ports are the
#                                     peers' (reached from the camera as 127.0.0.1),
#                                     camera ports the API's (reached from the host)
#   uplink.sh rate <name> <kbit/s|unlimited>
#   uplink.sh run <name> <command...> runs a command in the camera's namespace
#   uplink.sh down <name> <log dir>   ends the relays, removes the namespace
#
# Needs root (CAP_NET_ADMIN). The namespace is "qbup-<name>"; its addresses
# 10.213.<n>.1 (host) and .2 (camera), n from the name.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

ns_of() { echo "qbup-$1"; }
net_of() { echo $(( $(cksum <<<"$1" | cut -d' ' -f1) % 250 + 1 )); }
dev_host() { echo "qbh$(net_of "$1")"; }
dev_cam() { echo "qbc$(net_of "$1")"; }

set_rate() {  # <name> <kbit/s|unlimited>
  local ns dev kbit burst
  ns=$(ns_of "$1") dev=$(dev_cam "$1") kbit=$2
  if [ "$kbit" = unlimited ]; then
    ip netns exec "$ns" tc qdisc del dev "$dev" root 2>/dev/null || true
    return
  fi
  # A burst of at least 10 ms of the rate, never below a few full packets; up
  # to 200 ms of it may queue, as in a home router.
  burst=$(( kbit * 1000 / 8 / 100 ))
  (( burst >= 16384 )) || burst=16384
  ip netns exec "$ns" tc qdisc replace dev "$dev" root tbf rate "${kbit}kbit" burst "$burst" latency 200ms
}

case "${1:-}" in
  check)
    name="check$$"
    ns=$(ns_of "$name")
    trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
    ip netns add "$ns" 2>/dev/null && ip netns exec "$ns" tc qdisc show >/dev/null 2>&1
    ;;
  up)
    name=$2 kbit=$3 host_ports=$4 cam_ports=$5 logs=$6
    ns=$(ns_of "$name") n=$(net_of "$name") dh=$(dev_host "$name") dc=$(dev_cam "$name")
    host_ip=10.213.$n.1 cam_ip=10.213.$n.2
    mkdir -p "$logs"
    ip netns del "$ns" 2>/dev/null || true
    ip link del "$dh" 2>/dev/null || true
    ip netns add "$ns"
    ip link add "$dh" type veth peer name "$dc"
    ip link set "$dc" netns "$ns"
    ip addr add "$host_ip/30" dev "$dh"
    ip link set "$dh" up
    ip netns exec "$ns" ip addr add "$cam_ip/30" dev "$dc"
    ip netns exec "$ns" ip link set "$dc" up
    ip netns exec "$ns" ip link set lo up
    # The relays that carry the camera's connections to the host's loopback
    # must not hold more of them than quillbox's own sockets do (its uploads
    # keep 256 KiB in the kernel while they share the link with the live
    # push): a relay's send buffer grown to megabytes would be seconds of the
    # link that no camera has queued.
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_wmem="4096 16384 524288"
    set_rate "$name" "$kbit"
    host_pairs=() cam_pairs=()
    for p in ${host_ports//,/ }; do
      host_pairs+=("$host_ip:$p=127.0.0.1:$p")
      cam_pairs+=("127.0.0.1:$p=$host_ip:$p")
    done
    for p in ${cam_ports//,/ }; do
      host_pairs+=("127.0.0.1:$p=$cam_ip:$p")
      cam_pairs+=("$cam_ip:$p=127.0.0.1:$p")
    done
    node "$here/relay.mjs" "${host_pairs[@]}" >"$logs/relay-host.log" 2>&1 &
    echo $! >"$logs/relay-host.pid"
    ip netns exec "$ns" node "$here/relay.mjs" "${cam_pairs[@]}" >"$logs/relay-camera.log" 2>&1 &
    echo $! >"$logs/relay-camera.pid"
    for side in host camera; do
      for _ in $(seq 100); do grep -q 'relay: ready' "$logs/relay-$side.log" && break; sleep 0.05; done
      grep -q 'relay: ready' "$logs/relay-$side.log" || { cat "$logs/relay-$side.log" >&2; exit 1; }
    done
    echo "uplink: ready ns=$ns host=$host_ip camera=$cam_ip rate=$kbit"
    ;;
  rate) set_rate "$2" "$3" ;;
  run)
    ns=$(ns_of "$2")
    shift 2
    exec ip netns exec "$ns" "$@"
    ;;
  down)
    ns=$(ns_of "$2")
    # The relays of this namespace, by the pid files `up` wrote.
    for f in "${3:-/nonexistent}"/relay-*.pid; do
      [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
    ip link del "$(dev_host "$2")" 2>/dev/null || true
    ;;
  *)
    sed -n '2,25p' "$0" >&2
    exit 2
    ;;
esac
