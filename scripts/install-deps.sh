#!/bin/sh
# Installs everything that building and testing brivane-sonwick needs on a Debian-like machine
# (Debian 12, Debian 13, or unstable): the host's packages (scripts/install-packages all), and a
# Debian system of its own for each generation of PipeWire that the host does not have
# (scripts/pipewire-chroot: Debian 12's 0.3.65, Debian 13's 1.4, unstable's 1.6), so that the
# Linux build is tested against all three. Uses sudo when not run as root.
#   install-deps.sh --host-only   the host's packages alone, without those systems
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
$systems || exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root() { "$@"; }
else
    as_root() { sudo "$@"; }
fi
for system in $("$scripts/pipewire-chroot" others); do
    as_root "$scripts/pipewire-chroot" make "$system"
done
