#!/usr/bin/env bash
# The include check must catch what it is there for: a copy of the engine
# with one core file reaching into a file system and one file system reaching
# into another's private header fails it, naming both.
set -euo pipefail
root=$(cd "$1" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tests/source"
cp -r "$root/engine" "$tmp/"
cp "$root/tests/source/check_layout.sh" "$tmp/tests/source/"
"$tmp/tests/source/check_layout.sh" "$tmp" || { echo "the clean tree fails"; exit 1; }
echo '#include "engine/fs/ntfs/ntfsvol.h"' >>"$tmp/engine/core/files/cpcvt.cpp"
echo '#include "engine/fs/ntfs/ntfsattr.h"' >>"$tmp/engine/fs/ext2/ext2vol.cpp"
echo '#include "engine/fs/hpfs/hpfsvol.h"' >>"$tmp/engine/fs/convert/fat2hpfs.cpp"
if out=$("$tmp/tests/source/check_layout.sh" "$tmp"); then echo "breaches passed"; exit 1; fi
grep -q 'engine/core/files/cpcvt.cpp:.*ntfsvol.h' <<<"$out" || { echo "core breach missed"; exit 1; }
grep -q 'engine/fs/ext2/ext2vol.cpp:.*does not export ntfsattr.h' <<<"$out" || { echo "private header missed"; exit 1; }
[ "$(wc -l <<<"$out")" -eq 2 ] || { echo "an exported header was refused: $out"; exit 1; }
echo "check_layout: breaches caught"
