#!/bin/sh
# Configures, builds and tests every preset with warnings as errors: the Linux build, the
# Linux build again in a Debian 12 system with today's PipeWire 1.x and WirePlumber 0.5
# (scripts/pipewire-chroot, made by scripts/install-deps.sh), the Windows build (its tests under
# Wine), the address/undefined and thread sanitizer builds, and the fuzz targets. Stops at the
# first step that fails and prints a summary either way.
#   SONWICK_PRESETS  the presets to run, in order (default: all of them)
#   SONWICK_JOBS     parallel build jobs (default: 2)
set -u

cd "$(dirname "$0")/.." || exit 1
presets=${SONWICK_PRESETS:-"linux pipewire1 windows asan tsan fuzz"}
jobs=${SONWICK_JOBS:-2}

summary=""
started=$(date +%s)

record() {
    summary="$summary$(printf '  %-8s %-10s %5ss' "$1" "$2" "$3")
"
}

finish() {
    echo
    echo "test-all: summary"
    printf '%s' "$summary"
    echo "  total: $(($(date +%s) - started))s"
}

# Runs a command where the preset is built: the pipewire1 preset inside the system with the newer
# PipeWire, every other one here.
where_built() {
    if [ "$preset" = pipewire1 ]; then
        scripts/pipewire-chroot run "$@"
    else
        "$@"
    fi
}

# Runs one step of one preset; on failure, says which and ends the run.
step() {
    preset=$1
    name=$2
    shift 2
    echo
    echo "=== $preset: $name: $*"
    begin=$(date +%s)
    if where_built "$@"; then
        record "$preset" "$name" "$(($(date +%s) - begin))"
        return 0
    fi
    record "$preset" "$name" "$(($(date +%s) - begin))  FAILED"
    finish
    echo
    echo "test-all: FAILED at $preset ($name); the output above says why." >&2
    exit 1
}

for preset in $presets; do
    step "$preset" configure cmake --preset "$preset" -DSONWICK_WERROR=ON
    step "$preset" build cmake --build --preset "$preset" -j "$jobs"
    step "$preset" test ctest --preset "$preset"
done

finish
echo
echo "test-all: every preset passed ($presets)"
