#!/usr/bin/env bash
# run-demo.sh <build-dir>: the demo on the built-in simulators.
#   1. through the maker's VCI: the VCI simulator on loopback, the D-PDU API
#      library loaded with dlopen, a UDS-on-CAN link and 22 F1 90;
#   2. over DoIP: the vehicle simulator on loopback, vehicle identification,
#      routing activation, the VIN by 22 F1 90 and tester present;
#   3. through the locator: a simulated VCI found by discovery inside network
#      namespaces, locked on connect, 22 F1 90, released on disconnect (root).
set -euo pipefail
build=$1
shift || true
# Machine-wide state of the demo stays in a folder of its own.
if [ -z "${KR7DVCI_ROOT:-}" ]; then
  KR7DVCI_ROOT=$(mktemp -d /tmp/kr7-demo.XXXXXX)
  export KR7DVCI_ROOT
  trap 'rm -rf "$KR7DVCI_ROOT"' EXIT
fi
status=0
if [ -x "$build/tools/demo/vci/kr7demo-vci" ]; then
  echo "=== D-PDU API through the VCI simulator"
  "$build/tools/demo/vci/kr7demo-vci" --library "$build/pduapi/PDUAPI_NORDA_K+LU_QR.so" \
    --vcisim "$build/tools/vcisim/vcisim" || status=1
  echo
fi
echo "=== D-PDU API over DoIP with the vehicle simulator"
"$build/tools/demo/doip/kr7demo-doip" "$@" || status=1
if [ -x "$build/tools/demo/vci/kr7demo-vci" ]; then
  echo
  echo "=== D-PDU API through the locator: discovery, lock and release of a simulated VCI"
  "$(dirname "$0")/locator-demo.sh" "$build" || status=1
fi
exit $status
