#!/bin/sh
# Configures, builds and tests every preset with warnings as errors: the portable archive
# (its program built once, here), the Linux build against the host's PipeWire, the Linux build
# again in a Debian system of its own for each other generation of PipeWire
# (scripts/pipewire-chroot, made by scripts/install-deps.sh: bookworm, trixie, sid, less the
# host's), the Windows build (its tests under Wine), the address/undefined and thread sanitizer
# builds, and the fuzz targets. Where the portable preset ran first, each Linux build then runs
# its tests of the tool as its callers run it (label "tool") once more, against the portable
# program: the one binary against every generation of PipeWire. Stops at the first step that
# fails and prints a summary either way.
#   SONWICK_PRESETS  the presets to run, in order (default: all of them)
#   SONWICK_JOBS     parallel build jobs (default: 2)
set -u

cd "$(dirname "$0")/.." || exit 1
systems=$(scripts/pipewire-chroot others) || exit 1
presets=${SONWICK_PRESETS:-"portable linux $(echo $systems) windows asan tsan fuzz"}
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

# Runs a command where the preset is built: a preset named for a Debian system inside that
# system, every other one here.
where_built() {
    case "$preset" in
    bookworm | trixie | sid) scripts/pipewire-chroot run "$preset" "$@" ;;
    *) "$@" ;;
    esac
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

portable_program=""
for preset in $presets; do
    case "$preset" in
    bookworm | trixie | sid) scripts/pipewire-chroot versions "$preset" || true ;;
    esac
    step "$preset" configure cmake --preset "$preset" -DSONWICK_WERROR=ON
    step "$preset" build cmake --build --preset "$preset" -j "$jobs"
    step "$preset" test ctest --preset "$preset"
    case "$preset" in
    portable) portable_program=$(pwd)/build/portable/src/brivane-sonwick ;;
    linux | bookworm | trixie | sid)
        if [ -n "$portable_program" ]; then
            step "$preset" portable env SONWICK_TOOL_UNDER_TEST="$portable_program" ctest --preset "$preset" -L tool
        fi
        ;;
    esac
done

finish
echo
echo "test-all: every preset passed ($presets)"
