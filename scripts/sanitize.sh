#!/usr/bin/env bash
# The engine tests under sanitizers, each build in its own directory: all of them under
# AddressSanitizer with UndefinedBehaviorSanitizer (build-asan/), and the threaded ones
# (the write actor, its queues, the snapshot cadence, close, the handle's requests and
# its leased readers) under ThreadSanitizer (build-tsan/). Usage:
# scripts/sanitize.sh [asan|tsan]...
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
which=("$@")
((${#which[@]})) || which=(asan tsan)

scripts/setup.sh --test
# The runtimes come with g++ on Debian; installed here when a slimmer image lacks them.
missing=()
for pkg in libasan8 libubsan1 libtsan2; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  apt_get=(apt-get)
  [ "$(id -u)" -eq 0 ] || apt_get=(sudo apt-get)
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq "${missing[@]}" >/dev/null
fi

# ThreadSanitizer maps its shadow at fixed addresses, which a kernel with wide mmap
# randomisation can collide with ("unexpected memory mapping"); with address-space
# randomisation off for the build (the test discovery runs the binary) and the run,
# the layout is the one it expects.
norandom=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

# Only the engine tests: no Python module and no benchmarks in these builds.
build() {
  local dir=$1 flags=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORLITH_BUILD_PYTHON=OFF -DORLITH_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  "${norandom[@]}" cmake --build "$dir" -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  test "${PIPESTATUS[0]}" -eq 0
}

# The threaded suites ThreadSanitizer runs.
tsan_tests='^(WriteActor|WriterTask|CommandQueues|Commands|Cadence|Database|CompanionPaths|HandleMaintenance|HandleReads|Metrics|BulkWrites|RunChunked|ArchiveRequests|Checkpoint|Diagnostic|SystemClock|FakeClock|ShadowRebuild|ChunkedRebuild|StatementCache|TwoHandles|SnapshotTemp|SharedSnapshotDir|LeasedReaders|ReadThreads|OtherWriter|FutureStamps|ConcurrentColdReads)\.'

for kind in "${which[@]}"; do
  case "$kind" in
    asan)
      echo "== engine tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
      build build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure -j "$jobs"
      ;;
    tsan)
      echo "== threaded engine tests under ThreadSanitizer (build-tsan/)"
      build build-tsan "-fsanitize=thread"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        "${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tsan_tests"
      ;;
    *)
      echo "unknown sanitizer build: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
