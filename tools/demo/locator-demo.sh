#!/usr/bin/env bash
# locator-demo.sh <build-dir>: the chain that finds a VCI on the network and
# claims it, inside two network namespaces this script creates and removes
# (discovery multicasts, so nothing of it may reach the machine's networks):
#   - "vci": a simulated VCI with a serial number, answering discovery, the
#     lock commands on 7302 and the VCI protocol on 4500;
#   - "host": the D-PDU API library with TargetIP1=KR7D-VCI-Locator, which
#     loads the locator library, which starts the discovery service.
# The module found is listed with its texts, connected (locked over 7302),
# asked for 22 F1 90 and disconnected (released). Needs root.
set -euo pipefail
build=$(cd "$1" && pwd)
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "locator demo: needs root and ip(8) for its network namespaces; skipped"
  exit 0
fi
: "${KR7DVCI_ROOT:?the caller gives the machine root}"
work=$(mktemp -d /tmp/kr7demo-locator.XXXXXX)
tag=$$
host=kr7demo-host-$tag
vci=kr7demo-vci-$tag
serial=7302001

cleanup() {
  # Everything started in the namespaces (simulator, discovery service) ends first.
  for ns in "$host" "$vci"; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] && kill $pids 2>/dev/null || true
  done
  sleep 0.5
  for ns in "$host" "$vci"; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$host"
ip netns add "$vci"
for ns in "$host" "$vci"; do ip -n "$ns" link set lo up; done
ip link add "kr7h$tag" netns "$host" type veth peer name "kr7v$tag" netns "$vci"
ip -n "$host" addr add 10.73.0.1/24 dev "kr7h$tag"
ip -n "$vci" addr add 10.73.0.2/24 dev "kr7v$tag"
ip -n "$host" link set "kr7h$tag" multicast on up
ip -n "$vci" link set "kr7v$tag" multicast on up
echo "network namespaces $host (10.73.0.1) and $vci (10.73.0.2)"

# Registry values of the chain, as the package sets them at install.
reg() { "$build/tools/kr7dvci-reg/kr7dvci-reg" add "$@" /f >/dev/null; }
vendor='HKLM\Software\NORDA K+LU GmbH\KR7D-VCI'
product=QR_D_PDU_API
reg "$vendor" /v Library /d "$build/locate/KR7DVCILocate64.so"
reg "$vendor\\Settings" /v KR7DVCIApp /d "$build/discovery/KR7DVCIApp"
reg "$vendor\\Settings" /v MultiDeviceMode /t REG_DWORD /d 1
reg "$vendor\\Settings" /v "Time Request" /t REG_DWORD /d 1000
reg "HKLM\\Software\\NORDA K+LU GmbH\\$product" /v LocalPath /d "$work/lib"
reg "$vendor\\Module Versions\\$product\\3.5.8" /v "Image Version" /d 3.5.8
reg "$vendor\\Module Versions\\$product\\3.5.8" /v "Module Name" /d KR7DVCI-APP
reg "$vendor\\Module Versions\\$product\\3.5.8" /v "Module Version" /d 3.5.8
echo "registry:"
"$build/tools/kr7dvci-reg/kr7dvci-reg" export 'HKLM\Software\NORDA K+LU GmbH' | sed 's/^/  /'

ip netns exec "$vci" "$build/tools/vcisim/vcisim" --bind 10.73.0.2 --serial "$serial" --alias demo-vci \
  --log "$work/vcisim.log" --quiet &
echo "VCI simulator, serial $serial, in $vci"

status=0
ip netns exec "$host" "$build/tools/demo/vci/kr7demo-vci" --locator --work "$work/lib" \
  --library "$build/pduapi/PDUAPI_NORDA_K+LU_QR.so" --wait 30 || status=1
echo "simulator log (lock, module request, release):"
grep -E 'cmd (LOCK|MODULES|RELEASE)|RX VCI_CMD_REQ|TX VCI_CMD_RESP' "$work/vcisim.log" | sed 's/^/  /' || true
exit $status
