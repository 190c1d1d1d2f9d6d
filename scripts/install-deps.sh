#!/bin/sh
# Installs everything that building and testing brivane-sonwick needs on a Debian-like machine
# (written for Debian 12): both compilers, GoogleTest and Google Benchmark, the PipeWire
# library, libsoxr (for graphs that do not run at 48 kHz), a daemon, a session manager
# and a player for the tests' private audio graph,
# PipeWire's JACK library and JACK's example clients for a JACK app, mingw-w64 and Wine for the
# Windows build, Xvfb for tests with windows, clang with its runtime for the fuzz targets, what
# makes and checks the packages (dpkg-shlibdeps, lintian, groff for the manual page), Python 3
# for the end-to-end benchmark, and a Debian 12 system with today's PipeWire for the tests
# (scripts/pipewire-chroot). Uses sudo when not run as root.
#   install-deps.sh --host-only   the host's packages alone, without that system (what a
#                                 capture on this machine needs)
set -eu

host_only=false
case "${1:-}" in
"") ;;
--host-only) host_only=true ;;
*)
    echo "usage: install-deps.sh [--host-only]" >&2
    exit 1
    ;;
esac

packages="
    cmake ninja-build pkg-config g++
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libpipewire-0.3-dev libsoxr-dev pipewire pipewire-bin wireplumber dbus sox python3
    pipewire-pulse pulseaudio-utils pipewire-alsa alsa-utils util-linux pipewire-jack jackd2
    libx11-dev libxcb1-dev x11-utils xvfb xauth
    g++-mingw-w64-x86-64 wine64
    clang libclang-rt-dev debootstrap
    dpkg-dev lintian groff-base
"

if [ "$(id -u)" -eq 0 ]; then
    as_root() { "$@"; }
elif command -v sudo >/dev/null; then
    as_root() { sudo "$@"; }
else
    echo "install-deps: run as root, or install sudo" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
as_root apt-get update
# The machines the tests were written on have none of these packages' recommendations, Wine's
# included, and the tests need none of them.
# shellcheck disable=SC2086 # one word per package
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $packages

# The Linux build is also tested against the PipeWire and WirePlumber that desktops run today,
# from Debian 12's bookworm-backports, in a Debian 12 system of its own, so that the host's own
# packages stay as they are.
$host_only || as_root "$(dirname "$0")/pipewire-chroot" make
