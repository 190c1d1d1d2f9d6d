#!/bin/sh
# Installs everything that building and testing brivane-sonwick needs on a Debian-like machine
# (Debian 12, Debian 13, or unstable): the host's packages (scripts/install-packages all); the
# source of libsoxr, which the portable archive's program links statically, from the host's
# Debian release (scripts/debian-source, into /var/lib/brivane-sonwick/sources/libsoxr); a
# Debian system of its own for each generation of PipeWire that the host does not have
# (scripts/pipewire-chroot: Debian 12's 0.3.65, Debian 13's 1.4, unstable's 1.6), so that the
# Linux build is tested against all three; and a Debian system without PipeWire ("bare"), where
# the portable program is run. Uses sudo when not run as root.
#   install-deps.sh --host-only   the host's packages and libsoxr's source, without those systems
#   install-deps.sh --capture     only what a capture on this machine needs (scripts/capture-demo)
set -eu

scripts=$(dirname "$0")
packages=all
systems=true
case "${1:-}" in
"") ;;
--host-only) systems=false ;;
--capture)
    packages=capture
    systems=false
    ;;
*)
    echo "usage: install-deps.sh [--host-only | --capture]" >&2
    exit 1
    ;;
esac

"$scripts/install-packages" "$packages"
[ "$packages" = all ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root() { "$@"; }
else
    as_root() { sudo "$@"; }
fi
soxr=/var/lib/brivane-sonwick/sources/libsoxr
[ -f "$soxr/CMakeLists.txt" ] || as_root "$scripts/debian-source" libsoxr "$soxr"
$systems || exit 0

for system in $("$scripts/pipewire-chroot" others) bare; do
    as_root "$scripts/pipewire-chroot" make "$system"
done
