# Shared by install.sh and release.sh (sourced): the Release build a user runs, staged as one version folder.
# The build has no tests, no benchmarks and no test switches: the installed program ignores every test override
# in the environment.

# The options both scripts take, with their defaults: --version X, --build-dir DIR, and after -- the arguments for
# CMake.
VERSION=""
BUILD="$ROOT/build-release"
CMAKE_ARGS=()

# release_args OWN USAGE ARGS...: reads the script's command line. The shared options set VERSION, BUILD and
# CMAKE_ARGS; any other option goes to the function OWN with the arguments from it on, which takes the option and
# its value ("$1" "$2") or answers 1 for an option it does not know, and then USAGE runs.
release_args() {
  local own="$1" usage="$2"
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --version) VERSION="$2"; shift 2 ;;
      --build-dir) BUILD="$2"; shift 2 ;;
      --) shift; CMAKE_ARGS=("$@"); return 0 ;;
      *) "$own" "$@" || "$usage"; shift 2 ;;
    esac
  done
}

# The project's version, as CMakeLists.txt declares it.
project_version() {
  sed -n 's/^project(CorvoCast VERSION \([0-9][0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"
}

# release_build VERSION BUILD_DIR STAGE [CMAKE_ARGS...]: builds the programs at VERSION into BUILD_DIR and installs
# them into the empty folder STAGE (bin/, lib/, share/), then checks that the program is there.
release_build() {
  local version="$1" build="$2" stage="$3"
  shift 3
  case "$version" in
    [0-9]*.[0-9]*.[0-9]*) ;;
    *) echo "not a version: $version" >&2; return 1 ;;
  esac
  CORVOCAST_BUILD_DIR="$build" CORVOCAST_BUILD_TYPE=Release CORVOCAST_BUILD_TARGETS="corvocast corvocast-host CCKit" \
    bash "$ROOT/scripts/setup.sh" -DCORVOCAST_BUILD_TESTS=OFF -DCORVOCAST_BUILD_BENCH=OFF \
    -DCORVOCAST_TEST_SWITCHES=OFF -DCORVOCAST_VERSION="$version" "$@"
  # CMake takes a backslash in a path for a separator: it installs through a link whose own path is plain, so a
  # folder with any name is filled as it is named.
  local plain
  mkdir -p "$stage"
  plain="$(mktemp -d)"
  ln -s "$stage" "$plain/stage"
  if ! cmake --install "$build" --prefix "$plain/stage" >/dev/null; then
    rm -rf "$plain"
    return 1
  fi
  rm -rf "$plain"  # the link, not what it points to
  if [ ! -x "$stage/bin/corvocast" ]; then
    echo "the build installed no program into $stage" >&2
    return 1
  fi
}
