# Shared settings of the build scripts (sourced).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
export CCACHE_NOHASHDIR=1
cores="$(nproc)"
# One compile job more than there are cores keeps them busy while a job
# waits (npm's downloads, links).
jobs="${JOBS:-$(( cores + 1 ))}"
# Tests mostly wait on their peers and fakes, so more of them run at once
# than there are cores.
test_jobs="${TEST_JOBS:-$(( cores < 2 ? 4 : 2 * cores ))}"
# The scripted builds compile in batches, with line tables for debug
# information and the test code at -O1 (see cmake/Toolchain.cmake), and
# link the project's libraries as shared ones, which keeps each of the many
# test programs small (see cmake/Libraries.cmake).
quick_build=(-DZORURUD_UNITY=ON -DZORURUD_LINE_TABLES=ON -DZORURUD_QUICK_TESTS=ON -DZORURUD_SHARED_LIBS=ON)
# build/release as scripts/run.sh and scripts/test.sh both configure it
# (the one builds the program, the other everything), so that either after
# the other compiles nothing again.
release_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORURUD_WERROR=ON -DZORURUD_BENCH=OFF "${quick_build[@]}")

configure() {  # <build dir> [cmake args...]
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

configure_and_build() {  # <build dir> [cmake args...]
  configure "$@"
  ninja -C "$1" -j "$jobs"
}
