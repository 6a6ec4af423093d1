# Shared by the project's scripts: the Debian packages the build needs, and
# how to get them onto a fresh machine. Sourced, not run.

# Everything the build, the tests and the programs need, in one place.
GORVY_PACKAGES=(
  cmake
  make
  g++
  binutils
  qtbase5-dev
  libqt5serialport5-dev
  libqt5charts5-dev
  fonts-dejavu-core
  libbenchmark-dev
  python3
  util-linux
  iproute2
  # scripts/fleet-sim: a robot cut off from the network (nft)
  nftables
  mosquitto mosquitto-clients libmosquitto-dev openssl pkg-config
  # the web dashboard and its browser tests
  libqt5websockets5-dev libmicrohttpd-dev chromium chromium-driver python3-selenium
  # the dashboard's metrics scraped by a real Prometheus (tst_prometheus)
  prometheus
  # zuhost's line editing (libedit), its manual pages (scdoc, man-db) and its
  # bash completion
  libedit-dev scdoc man-db bash-completion
  # the fleet's history (history/): Qt's SQLite and PostgreSQL drivers, and
  # the PostgreSQL server its tests start (initdb, pg_ctl)
  libqt5sql5-sqlite libqt5sql5-psql postgresql
  # every build goes through the compiler cache: CI builds the same sources
  # several times (the README's commands, the package, the load runs)
  ccache
)
# (unshare from util-linux and ip from iproute2 give the tests that use the
# module's fixed port 8080 a network namespace of their own: scripts/netns-run.)

# Only for building the Debian package (scripts/package): CPack's dependency
# list comes from dpkg-shlibdeps, which needs file to tell ELF files.
GORVY_PACKAGING_PACKAGES=(
  dpkg-dev
  file
)
# Only for checking it (scripts/package-check): the desktop entry's validator,
# debootstrap for a fresh Debian tree to install the package into,
# systemd-nspawn to boot that tree and try the service under systemd.
GORVY_PACKAGE_CHECK_PACKAGES=(
  desktop-file-utils
  debootstrap
  systemd-container
)

GORVY_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

gorvy_log() { printf '%s\n' "$*" >&2; }

# Prints the leading comment block of the script $1 (after its #! line),
# without the comment marks, and stops at the block's first other line: a
# script's --help.
gorvy_print_help() {
  awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"
}

# Installs whatever of GORVY_PACKAGES (plus any names given) is missing.
gorvy_ensure_packages() {
  local wanted=("${GORVY_PACKAGES[@]}" "$@") missing=() pkg
  for pkg in "${wanted[@]}"; do
    # A package whose triggers wait (another dpkg run, installing a manual
    # page say, has yet to run them) is there all the same.
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null \
         | grep -Eq '^install ok (installed|triggers-pending|triggers-awaited)$'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      gorvy_log "error: missing Debian packages: ${missing[*]}"
      gorvy_log "       this script is not running as root and sudo is not available;"
      gorvy_log "       install them as root: apt-get install ${missing[*]}"
      return 1
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    gorvy_log "error: missing packages ${missing[*]} and no apt-get on this machine (Debian is expected)"
    return 1
  fi
  gorvy_log "installing missing Debian packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq || { gorvy_log "error: apt-get update failed"; return 1; }
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || { gorvy_log "error: apt-get install ${missing[*]} failed"; return 1; }
}

# The CMake arguments that put ccache in front of the compilers, with the
# checkout's own path left out of what is hashed, so that a build in another
# folder or another clone of the same sources (check-readme's copy, a fresh
# clone in CI) reuses the objects compiled before. Nothing when ccache is
# missing (a build by hand before the packages are in). GORVY_CCACHE=0 in the
# environment turns it off.
gorvy_ccache_args() {
  [ "${GORVY_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1 || return 0
  printf '%s\n' -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
}
export CCACHE_BASEDIR=$GORVY_ROOT
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}   # debug info names the build folder; it may differ
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}      # a sanitizer, a release and a fuzz build, twice over

# Configures and builds into the given directory with extra CMake arguments.
# The compiler's output goes to DIR/build.log and is shown only on failure.
# GORVY_WERROR=ON in the environment (.ci/run sets it) makes every compiler
# warning an error.
gorvy_build() {
  local dir=$1; shift
  local werror=() launcher
  [ -z "${GORVY_WERROR:-}" ] || werror=(-DGORVY_WERROR="$GORVY_WERROR")
  mapfile -t launcher < <(gorvy_ccache_args)
  mkdir -p "$dir"
  gorvy_log "building in ${dir#"$GORVY_ROOT"/} (log: ${dir#"$GORVY_ROOT"/}/build.log)"
  if ! { cmake -S "$GORVY_ROOT" -B "$dir" "${launcher[@]}" "${werror[@]}" "$@" && cmake --build "$dir" -j "$(nproc)"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log" >&2
    gorvy_log "error: the build failed; the whole log is in $dir/build.log"
    return 1
  fi
}
