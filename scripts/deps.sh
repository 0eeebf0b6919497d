# Sourced by the scripts: installs the Debian packages KVT needs when any is missing.
KVT_PACKAGES="cmake python3 g++ make qt6-base-dev qt6-base-dev-tools libgl-dev libbenchmark-dev clang libclang-rt-14-dev rtklib tinyproxy locales libnats-dev nats-server pkg-config xvfb x11-utils imagemagick"
# Peers of the NTRIP 2 and TLS tests: an HTTP server that chunks, a TLS server, certificates.
KVT_PACKAGES="$KVT_PACKAGES nginx-light stunnel4 openssl"
# The status endpoint (Qt HTTP Server), its checks (curl, promtool) and the package test
# (systemd-analyze verify wants the unit's /bin/kill, from procps; CPack's dependency scan
# runs dpkg-shlibdeps and tells executables by the file program).
KVT_PACKAGES="$KVT_PACKAGES qt6-httpserver-dev qt6-websockets-dev curl prometheus systemd dpkg-dev procps file"
# The status page is tested in a real browser.
KVT_PACKAGES="$KVT_PACKAGES chromium"
# RTKLIB's decoder as the yardstick of the RTCM 3 benchmark.
KVT_PACKAGES="$KVT_PACKAGES librtklib-dev"

kvt_install_deps() {
  missing=""
  for p in $KVT_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    echo "Installing:$missing"
    if [ "$(id -u)" -ne 0 ]; then
      echo "Missing Debian packages:$missing (run as root, or install them)" >&2
      return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update && apt-get install -y $missing || return 1
  fi
  kvt_generate_locale
}

# The tests run under de_DE.UTF-8 (a decimal comma, tests/with-temp-home); generated here
# when the system lacks it.
KVT_TEST_LOCALE="de_DE.UTF-8"
kvt_generate_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\{0,1\}8' && return 0
  if [ "$(id -u)" -ne 0 ]; then
    # The tests then skip their locale check (and fail it under CI=true).
    echo "Locale $KVT_TEST_LOCALE is missing (run as root, or generate it with locale-gen)" >&2
    return 0
  fi
  echo "Generating locale $KVT_TEST_LOCALE"
  if grep -q "^# *$KVT_TEST_LOCALE UTF-8" /etc/locale.gen 2>/dev/null; then
    sed -i "s/^# *$KVT_TEST_LOCALE UTF-8/$KVT_TEST_LOCALE UTF-8/" /etc/locale.gen
  elif ! grep -q "^$KVT_TEST_LOCALE UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$KVT_TEST_LOCALE UTF-8" >>/etc/locale.gen
  fi
  locale-gen
}

# Configure and build into the given directory with the extra CMake arguments; with
# KVT_BUILD_TARGETS set, only those targets are built.
kvt_build() {
  dir="$1"; shift
  cmake -S "$KVT_ROOT" -B "$dir" "$@" >/dev/null || return 1
  if [ -n "${KVT_BUILD_TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$(nproc)" --target $KVT_BUILD_TARGETS
  else
    cmake --build "$dir" -j "$(nproc)"
  fi
}
