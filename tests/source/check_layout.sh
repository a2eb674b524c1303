#!/usr/bin/env bash
# The tree's include rules, checked on the sources:
#  - engine/core includes no file-system folder, no Windows layer, no program;
#    only its native back end reaches the NT stand-in;
#  - a file-system folder includes another one's headers only where that
#    folder exports them on purpose (the names listed in its `exports` file);
#    engine/fs/shared is there for every file system;
#  - the planning model, the Win32 back end and the Windows build's engine
#    pieces keep their directions (the back end knows nothing of the model).
# Prints every breach and fails when there is one.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2
bad=0
declare -A exports
breach() { echo "layout: $1"; bad=1; }

# Each line: FILE:LINE:#include "PATH"
includes() { grep -rHn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$@" 2>/dev/null; }

while IFS= read -r line; do
  file=${line%%:*}; inc=${line#*\"}; inc=${inc%%\"*}
  case "$file" in
    engine/core/native/*) case "$inc" in engine/fs/* | winlayer/* | boottime/* | gui/* | tools/* | mover/*) breach "$line" ;; esac ;;
    engine/core/*) case "$inc" in engine/fs/* | winlayer/* | boottime/* | platform/* | gui/* | tools/* | mover/*) breach "$line" ;; esac ;;
  esac
done < <(includes engine/core)

while IFS= read -r line; do
  file=${line%%:*}; inc=${line#*\"}; inc=${inc%%\"*}
  case "$inc" in engine/fs/*) ;; *)
    case "$inc" in winlayer/* | boottime/* | gui/* | tools/* | mover/* | platform/*) breach "$line" ;; esac
    continue ;;
  esac
  # No program is started per line: the fork of thousands costs minutes on a busy machine.
  from=${file#engine/fs/}; from=${from%%/*}
  to=${inc#engine/fs/}; header=${to#*/}; to=${to%%/*}
  [ "$from" = "$to" ] || [ "$to" = shared ] && continue
  if [ -z "${exports[$to]+x}" ]; then
    exports[$to]=$'\n'$(cat "engine/fs/$to/exports" 2>/dev/null)$'\n'
  fi
  if [[ "${exports[$to]}" != *$'\n'"$header"$'\n'* ]]; then
    breach "$line (engine/fs/$to does not export $header)"
  fi
done < <(includes engine/fs)

# The Win32 back end serves the engine only; the Windows build's engine pieces
# sit on the engine and the back end; the planning model on all of them.
if [ -d winlayer/os ]; then
  while IFS= read -r line; do
    inc=${line#*\"}; inc=${inc%%\"*}
    case "$inc" in winlayer/model/* | winlayer/engine/* | gui/* | tools/* | mover/*) breach "$line" ;; esac
  done < <(includes winlayer/os)
fi
if [ -d winlayer/engine ]; then
  while IFS= read -r line; do
    inc=${line#*\"}; inc=${inc%%\"*}
    case "$inc" in winlayer/model/* | gui/* | tools/* | mover/*) breach "$line" ;; esac
  done < <(includes winlayer/engine)
fi

exit $bad
