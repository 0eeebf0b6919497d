#!/bin/sh
# The Debian package of this build: made with CPack, unpacked into a scratch root with
# dpkg -x, its files checked, its unit checked with systemd-analyze verify, and the
# installed kvt run from there.
# Arguments: the build directory, the source directory, the project's version.
set -eu
build=$1
source=$2
version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kvt-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for p in cpack dpkg-deb dpkg-shlibdeps file systemd-analyze; do
  command -v "$p" >/dev/null || fail "$p is not installed (see scripts/deps.sh)"
done

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/kvt_*.deb)
[ -n "$deb" ] || fail "no package made"

dpkg-deb --info "$deb" >"$work/info"
grep -q "^ Package: kvt$" "$work/info" || fail "package name"
grep -qxF " Version: $version" "$work/info" || fail "not version $version: $(cat "$work/info")"
[ "$(basename "$deb")" = "kvt_${version}_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
  fail "package file name $(basename "$deb")"
grep -q "^ Depends:.*procps" "$work/info" || fail "no procps dependency (/bin/kill)"
grep -q "^ Depends:.*libqt6core6" "$work/info" || fail "no Qt dependency: $(cat "$work/info")"
grep -q "^ Depends:.*adduser" "$work/info" || fail "no adduser dependency"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q "postinst" || fail "no postinst"

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/kvt usr/lib/systemd/system/kvt.service usr/share/doc/kvt/README.md \
         usr/share/doc/kvt/kvthelp.html usr/share/doc/kvt/examples/kvt.conf usr/share/doc/kvt/copyright; do
  [ -f "$root/$f" ] || fail "missing $f"
done
[ -x "$root/usr/bin/kvt" ] || fail "kvt not executable"
# These files and nothing else (no test, tool or build-tree file comes along).
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/kvt ./usr/lib/systemd/system/kvt.service ./usr/share/doc/kvt/README.md ./usr/share/doc/kvt/copyright ./usr/share/doc/kvt/examples/kvt.conf ./usr/share/doc/kvt/kvthelp.html " ] ||
  fail "package holds: $files"
cmp -s "$root/usr/share/doc/kvt/kvthelp.html" "$source/ui/kvthelp.html" || fail "help differs"
cmp -s "$root/usr/share/doc/kvt/README.md" "$source/README.md" || fail "README differs"
# Debian's machine-readable form: a format line, and a stanza for every file.
head -n 1 "$root/usr/share/doc/kvt/copyright" | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$" ||
  fail "copyright has no format line"
grep -q "^Files: \*$" "$root/usr/share/doc/kvt/copyright" || fail "copyright covers no files"
[ "$(stat -c %a "$root/usr/share/doc/kvt/copyright")" = 644 ] || fail "copyright mode"

# The example configuration: only keys the README documents, streams of five fields and
# an optional protocol with placeholders for the account, files where the service may write.
example="$root/usr/share/doc/kvt/examples/kvt.conf"
keys=$(sed -n 's/^\([A-Za-z]*\)=.*/\1/p' "$example")
[ "$(echo "$keys" | wc -l)" -ge 10 ] || fail "example has only these keys: $keys"
for key in $keys; do
  grep -qF "| \`$key\` |" "$source/README.md" || fail "example key $key is not in the README"
done
sed -n 's/^mountPoints=//p' "$example" | tr ',' '\n' | sed 's/^ //' >"$work/streams"
[ "$(wc -l <"$work/streams")" -ge 1 ] || fail "example has no stream"
while read -r entry; do
  fields=$(echo "$entry" | awk -F' ' '{ print NF }')
  [ "$fields" -eq 5 ] || [ "$fields" -eq 6 ] || fail "example stream of $fields fields: $entry"
  case "$entry" in *//USER:PASSWORD@*) ;; *) fail "example stream without placeholders: $entry" ;; esac
done <"$work/streams"
for key in outFile rnxPath logFile; do
  value=$(sed -n "s/^$key=//p" "$example")
  case "$value" in /var/lib/kvt/*|/var/log/kvt/*) ;; *) fail "example $key=$value is read-only for the service" ;; esac
done

unit="$root/usr/lib/systemd/system/kvt.service"
for line in "User=kvt" "ExecStart=/usr/bin/kvt -nw --config /etc/kvt/kvt.conf" \
            "ExecReload=/bin/kill -HUP \$MAINPID" "Restart=on-failure" "NoNewPrivileges=yes" \
            "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "CapabilityBoundingSet=" \
            "RestartPreventExitStatus=2" "Documentation=file:///usr/share/doc/kvt/README.md" \
            "RuntimeDirectory=kvt"; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
# The service only reads /etc/kvt: its instance lock is in its runtime directory.
if grep -E "^ReadWritePaths=.*/etc" "$unit"; then
  fail "unit makes /etc writable"
fi
postinst=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst)
echo "$postinst" | grep -q "install -d -o root -g kvt -m 0750 /etc/kvt" || fail "postinst: /etc/kvt not 0750"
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
[ "$out" = "KVT $version" ] || fail "kvt --version said: $out"
# The unit's command line is taken as far as the configuration it names.
status=0
env -u DISPLAY "$root/usr/bin/kvt" -nw --config "$work/nowhere/kvt.conf" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "kvt with a missing configuration: status $status"
grep -qF "$work/nowhere/kvt.conf" "$work/err" || fail "kvt did not name the file: $(cat "$work/err")"
echo "package ok: $(basename "$deb")"
