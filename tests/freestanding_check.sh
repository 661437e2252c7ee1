#!/usr/bin/env bash
# Compiles every subsystem source as freestanding 16-bit real-mode code (no
# link): no exceptions, no RTTI, no heap, no C++ library.
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
status=0
for f in "$src"/frontend/*.cpp "$src"/serial/*.cpp "$src"/protocol/*.cpp; do
  if ! g++ -std=c++20 -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -nostdlib \
      -nostdinc++ -fno-pie -Os -Wall -Wextra -Werror -I"$src" -c "$f" -o "$out/$(basename "$f").o"; then
    echo "not freestanding: $f"
    status=1
  fi
done
[ $status -eq 0 ] && echo "all subsystem sources compile freestanding for 16-bit"
exit $status
