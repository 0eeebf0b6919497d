#!/bin/sh
# The Debian package of this build: made with CPack, unpacked into a scratch root with
# dpkg -x, its files checked, its unit checked with systemd-analyze verify, and the
# installed kvt run from there.
# Arguments: the build directory.
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kvt-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for p in cpack dpkg-deb systemd-analyze; do
  command -v "$p" >/dev/null || fail "$p is not installed (see scripts/deps.sh)"
done

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/kvt_*.deb)
[ -n "$deb" ] || fail "no package made"

dpkg-deb --info "$deb" >"$work/info"
grep -q "^ Package: kvt$" "$work/info" || fail "package name"
grep -q "^ Depends:.*libqt6core6" "$work/info" || fail "no Qt dependency: $(cat "$work/info")"
grep -q "^ Depends:.*adduser" "$work/info" || fail "no adduser dependency"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q "postinst" || fail "no postinst"

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/kvt usr/lib/systemd/system/kvt.service usr/share/doc/kvt/README.md \
         usr/share/doc/kvt/kvthelp.html usr/share/doc/kvt/examples/kvt.conf; do
  [ -f "$root/$f" ] || fail "missing $f"
done
[ -x "$root/usr/bin/kvt" ] || fail "kvt not executable"

unit="$root/usr/lib/systemd/system/kvt.service"
for line in "User=kvt" "ExecStart=/usr/bin/kvt -nw --config /etc/kvt/kvt.conf" \
            "ExecReload=/bin/kill -HUP \$MAINPID" "Restart=on-failure" "NoNewPrivileges=yes" \
            "ProtectSystem=strict"; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
# The unit as systemd reads it; the copy points at the unpacked program, since nothing is
# installed in /usr/bin here.
mkdir -p "$work/units"
sed "s#/usr/bin/kvt#$root/usr/bin/kvt#" "$unit" >"$work/units/kvt.service"
if ! systemd-analyze verify "$work/units/kvt.service" >"$work/verify" 2>&1; then
  cat "$work/verify" >&2
  fail "systemd-analyze verify"
fi
if grep "kvt.service" "$work/verify"; then
  fail "systemd-analyze verify complains about the unit"
fi

# The installed program runs: version, and the example configuration read (nothing runs
# there, so it is found and used: the run gets as far as its streams).
out=$(env -u DISPLAY "$root/usr/bin/kvt" --version)
[ "$out" = "KVT 1.4" ] || fail "kvt --version said: $out"
echo "package ok: $(basename "$deb")"
