#!/usr/bin/env bash
# Install and package checks with tools this project did not write (cmake
# --install, cpack, dpkg-deb, dpkg, lintian, pkg-config, a C compiler):
#   package_test.sh STEP BUILD_DIR SOURCE_DIR LIBDIR
# Steps: stage, files, example, deb, deb-files, lintian, dpkg-root. "stage" and
# "deb" are fixtures; the others read what they left in BUILD_DIR/tests/install/work.
set -euo pipefail
step=$1 build=$2 src=$3 libdir=$4
work=$build/tests/install/work
table=$src/tests/install/installed-files.txt

# Nothing a step runs may touch the machine's own state.
export KR7DVCI_ROOT=$work/machine HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share KR7DVCI_DEBUG_OUTPUT=$work/debug.log
mkdir -p "$KR7DVCI_ROOT" "$HOME"

expected() { # <package>: the table's paths of one package
  grep -v '^#' "$table" | awk -v p="$1" '$1 == p { print $2 }' | sed "s#/LIBDIR/#/$libdir/#" | sort
}

compare() { # <what> <expected file> <actual file>
  if ! diff -u "$2" "$3"; then
    echo "FAIL: $1 differs from the table (- expected, + found)"
    exit 1
  fi
  echo "ok: $1 ($(wc -l <"$3") files)"
}

case $step in
stage)
  rm -rf "$work/stage"
  for c in runtime dev; do
    DESTDIR=$work/stage/$c cmake --install "$build" --component "$c" >/dev/null
  done
  ;;
files)
  for c in runtime dev; do
    pkg=kr7dvci; [ "$c" = dev ] && pkg=kr7dvci-dev
    expected "$pkg" >"$work/expected-$c.txt"
    (cd "$work/stage/$c" && find . \( -type f -o -type l \) | sed 's#^\.##' | sort) >"$work/found-$c.txt"
    compare "cmake --install, component $c" "$work/expected-$c.txt" "$work/found-$c.txt"
  done
  # The configuration the library finds beside itself is the conffile.
  [ "$(readlink "$work/stage/runtime/usr/lib/kr7dvci/PDUAPI_NORDA_K+LU_QR.INI")" = /etc/kr7dvci/PDUAPI_NORDA_K+LU_QR.INI ]
  grep -qx 'TargetIP1=KR7D-VCI-Locator' "$work/stage/runtime/etc/kr7dvci/PDUAPI_NORDA_K+LU_QR.INI"
  grep -qx 'LogLevel=ERROR' "$work/stage/runtime/etc/kr7dvci/PDUAPI_NORDA_K+LU_QR.INI"
  for x in "$work/stage/runtime/etc/pdu_api_root.xml" "$work/stage/runtime/usr/share/kr7dvci/"*.xml; do
    xmllint --noout "$x"
  done
  echo "ok: configuration link, settings, description files"
  ;;
example)
  dev=$work/stage/dev
  ex=$work/example
  rm -rf "$ex"
  mkdir -p "$ex/run"
  # The library of the runtime stage with a configuration of its own, named by a
  # root file through a link in another folder: the library reads the
  # configuration beside the file the link points to.
  cp "$work/stage/runtime/usr/lib/kr7dvci/PDUAPI_NORDA_K+LU_QR.so" "$ex/run/"
  printf '[Logging]\nLogLevel=OFF\n\n[SETTING]\nTargetIP1=127.0.0.1,KR7D-VCI,,,Ethernet\n' \
    >"$ex/run/PDUAPI_NORDA_K+LU_QR.INI"
  mkdir -p "$ex/app"
  ln -s "$ex/run/PDUAPI_NORDA_K+LU_QR.so" "$ex/app/PDUAPI_NORDA_K+LU_QR.so"
  sed "s#file:///usr/lib/kr7dvci/#file://$ex/app/#" "$work/stage/runtime/etc/pdu_api_root.xml" >"$ex/root.xml"
  # pkg-config, from the installed .pc file only.
  export PKG_CONFIG_LIBDIR=$dev/usr/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dev
  cflags=$(pkg-config --cflags kr7dvci-pduapi | xargs)
  libs=$(pkg-config --libs kr7dvci-pduapi | xargs)
  [ "$cflags" = "-I$dev/usr/include/kr7dvci" ] || { echo "FAIL: pkg-config --cflags gave '$cflags'"; exit 1; }
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -Werror -DPDU_API_ROOT_FILE="\"$ex/root.xml\"" \
    "$dev/usr/share/doc/kr7dvci-dev/examples/pdu_modules.c" $cflags $libs -o "$ex/pdu_modules-pc"
  echo "ok: example built with pkg-config ($cflags $libs)"
  # The CMake package configuration, from the installed files only.
  cmake -S "$dev/usr/share/doc/kr7dvci-dev/examples" -B "$ex/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$dev/usr" \
    -DCMAKE_C_FLAGS="-DPDU_API_ROOT_FILE='\"$ex/root.xml\"'" >/dev/null
  cmake --build "$ex/cmake" >/dev/null
  echo "ok: example built with find_package(KR7DVCI)"
  for prog in "$ex/pdu_modules-pc" "$ex/cmake/pdu_modules"; do
    out=$("$prog")
    echo "$out"
    grep -q "D-PDU API $ex/app/PDUAPI_NORDA_K+LU_QR.so" <<<"$out"
  done
  echo "ok: the example found the library through the root description file and listed its modules"
  ;;
deb)
  rm -rf "$work/pkg"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
  ls "$work/pkg"/*.deb
  ;;
deb-files)
  for pkg in kr7dvci kr7dvci-dev; do
    deb=$(ls "$work/pkg/${pkg}_"*.deb)
    expected "$pkg" >"$work/expected-deb-$pkg.txt"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\.##' | sort >"$work/found-deb-$pkg.txt"
    compare "dpkg-deb -c $pkg" "$work/expected-deb-$pkg.txt" "$work/found-deb-$pkg.txt"
  done
  # Every file below /etc is a conffile.
  dpkg-deb -e "$(ls "$work/pkg/kr7dvci_"*.deb)" "$work/control"
  expected kr7dvci | grep '^/etc/' >"$work/expected-conffiles.txt"
  sort "$work/control/conffiles" >"$work/found-conffiles.txt"
  compare "conffiles" "$work/expected-conffiles.txt" "$work/found-conffiles.txt"
  ;;
lintian)
  # Errors fail the step; warnings (manual pages) are shown.
  out=$(lintian --tag-display-limit 0 "$work/pkg"/*.deb 2>&1 | grep -v 'running with root privileges' || true)
  echo "$out"
  if grep -q '^E:' <<<"$out"; then echo "FAIL: lintian reports errors"; exit 1; fi
  echo "ok: lintian reports no error"
  ;;
dpkg-root)
  # Install into and purge from a scratch root; maintainer scripts run without
  # chroot and see DPKG_ROOT, so they touch nothing outside it.
  root=$work/dpkgroot
  rm -rf "$root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status"
  dpkg=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
  # The helpers below another root run no firewall or udev tool unless these name one.
  unset KR7DVCI_SYSTEMCTL KR7DVCI_NFT KR7DVCI_FIREWALL_CMD KR7DVCI_UFW KR7DVCI_UDEVADM
  "${dpkg[@]}" -i "$work/pkg"/kr7dvci_*.deb "$work/pkg"/kr7dvci-dev_*.deb >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; exit 1; }
  for p in $(expected kr7dvci) $(expected kr7dvci-dev); do
    [ -e "$root$p" ] || [ -L "$root$p" ] || { echo "FAIL: $p not installed"; exit 1; }
  done
  grep -q '^kr7dvci:' "$root/etc/group" || { echo "FAIL: no group kr7dvci"; exit 1; }
  [ -d "$root/run/kr7dvci/mailslot" ] && [ -d "$root/var/lib/kr7dvci/registry" ] ||
    { echo "FAIL: tmpfiles folders missing"; exit 1; }
  settings='HKLM\Software\NORDA K+LU GmbH\KR7D-VCI\Settings'
  app=$(KR7DVCI_ROOT=$root "$root/usr/bin/kr7dvci-reg" query "$settings" /v KR7DVCIApp)
  grep -q '/usr/lib/kr7dvci/KR7DVCIApp' <<<"$app" || { echo "FAIL: discovery service not registered: $app"; exit 1; }
  # What the setup helpers registered below the root: the enabled units and the dock's udev rule.
  for p in etc/systemd/system/multi-user.target.wants/KR7DVCIApp.service \
    etc/systemd/system/multi-user.target.wants/KR7DVCINetUpdSvc.service etc/udev/rules.d/70-kr7dvci-dock.rules; do
    [ -e "$root/$p" ] || [ -L "$root/$p" ] || { echo "FAIL: the helpers did not register $p"; exit 1; }
  done
  echo "ok: installed, user, folders, the discovery service's registry value, units and udev rule registered"
  "${dpkg[@]}" --purge kr7dvci-dev kr7dvci >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
  # Left: the user database the system user lives in (and empty folders).
  left=$(cd "$root" && find . \( -type f -o -type l \) -not -path './var/lib/dpkg/*' |
    grep -vxE '\./etc/(passwd|group|shadow|gshadow|\.pwd\.lock)' || true)
  if [ -n "$left" ]; then
    echo "FAIL: left after purge:"; echo "$left"; exit 1
  fi
  echo "ok: purged without leaving files"
  ;;
*)
  echo "unknown step $step"; exit 2
  ;;
esac
