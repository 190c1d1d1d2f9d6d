#!/bin/sh
# Installs everything that building and testing brivane-sonwick needs on a Debian-like machine
# (written for Debian 12): both compilers, GoogleTest and Google Benchmark, the PipeWire
# library with a daemon, a session manager and a player for the tests' private audio graph,
# mingw-w64 and Wine for the Windows build, Xvfb for tests with windows, clang with its
# runtime for the fuzz targets, and what makes and checks the packages (dpkg-shlibdeps,
# lintian, groff for the manual page), and Python 3 for the end-to-end benchmark. Uses sudo
# when not run as root.
set -eu

packages="
    cmake ninja-build pkg-config g++
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libpipewire-0.3-dev pipewire pipewire-bin wireplumber dbus sox python3
    pipewire-pulse pulseaudio-utils pipewire-alsa alsa-utils util-linux
    libx11-dev libxcb1-dev x11-utils xvfb xauth
    g++-mingw-w64-x86-64 wine64
    clang libclang-rt-dev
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
