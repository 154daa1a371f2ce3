#!/bin/sh
# Installs what a fresh Debian machine lacks to build and test both builds.
# With the argument "native" only what the native build needs.
set -eu
scope=${1:-all}
need=""
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
if [ "$scope" = all ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  $SUDO dpkg --add-architecture i386
fi
packages="cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev libsqlite3-dev sqlite3 liblmdb-dev valgrind"
if [ "$scope" = all ]; then packages="$packages g++-mingw-w64-i686 wine wine32:i386"; fi
for p in $packages; do
  have "$p" || need="$need $p"
done
if [ -n "$need" ]; then
  echo "installing:$need"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
fi
