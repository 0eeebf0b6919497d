# Sourced by the scripts: installs the Debian packages KVT needs when any is missing.
KVT_PACKAGES="cmake g++ make qt6-base-dev qt6-base-dev-tools libgl-dev libbenchmark-dev clang libclang-rt-14-dev rtklib tinyproxy"

kvt_install_deps() {
  missing=""
  for p in $KVT_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages:$missing (run as root, or install them)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update && apt-get install -y $missing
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
