#!/usr/bin/env bash
# pductl-session.sh <build-dir>: a short pductl session against the
# simulators, as root. The VCI simulator listens on the loopback of a tester
# namespace, the DoIP vehicle simulator sits in a second namespace behind a
# veth pair; both namespaces are removed at the end.
set -euo pipefail
build=$(cd "${1:?usage: pductl-session.sh <build-dir>}" && pwd)
work=$(mktemp -d /tmp/pductl-session.XXXXXX)
tester=pductl-t$$
vehicle=pductl-v$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$tester" 2>/dev/null || true
  ip netns del "$vehicle" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export KR7DVCI_ROOT=$work/root
mkdir -p "$KR7DVCI_ROOT"
# The library with its INI beside it, as an installation has them.
cp "$build/pduapi/PDUAPI_NORDA_K+LU_QR.so" "$work/"
printf '[Logging]\nLogLevel=OFF\n\n[SETTING]\nTargetIP1=127.0.0.1,KR7D-VCI,,,Ethernet\n' >"$work/PDUAPI_NORDA_K+LU_QR.INI"
cat >"$work/vci.txt" <<'SCENARIO'
respond 19 02 : 59 02 FF 01 23 45 08 80 01 22 09
respond 22 F1 87 : 7F 22 31
SCENARIO

ip netns add "$tester"
ip netns add "$vehicle"
ip -n "$tester" link set lo up
ip -n "$vehicle" link set lo up
ip link add pdt0 netns "$tester" type veth peer name pdv0 netns "$vehicle"
ip -n "$tester" addr add 10.79.0.1/24 dev pdt0
ip -n "$vehicle" addr add 10.79.0.2/24 dev pdv0
ip -n "$tester" link set pdt0 up
ip -n "$vehicle" link set pdv0 up
ip -n "$tester" route add default dev pdt0

ip netns exec "$tester" "$build/tools/vcisim/vcisim" --bind 127.0.0.1 --port 4500 --scenario "$work/vci.txt" --quiet >/dev/null &
pids+=($!)
ip netns exec "$vehicle" "$build/tools/doipsim/doipsim" --quiet \
  -c "entity name=gw address=10.79.0.2 tcp=13400 udp=13400 listen=10.79.0.255,255.255.255.255 vin=KR7DEMOVIN0000001 la=0x1000 eid=00:1A:2B:3C:4D:5E gid=00:1A:2B:3C:4D:5F" \
  -c "ecu entity=gw la=0x1001 did.F190=ascii:KR7DEMOVIN0000001" >/dev/null &
pids+=($!)
sleep 0.5

pductl() {
  echo "\$ pductl $*"
  ip netns exec "$tester" "$build/tools/pductl/pductl" --library "$work/PDUAPI_NORDA_K+LU_QR.so" "$@" || echo "(exit code $?)"
  echo
}
pductl modules
pductl send 22 F1 90 / 22F187
pductl dtc
pductl session 3
pductl doip discover
pductl doip status
pductl vin --doip 10.79.0.2 --ecu 0x1001
pductl vin --json
