#!/usr/bin/env bash
# Helpers of the user-path benchmark: a machine directory whose boot-time
# program has a batch file waiting, made the way the Windows program leaves it
# (the batch file in C:, BootExecute naming autovtnt, the planned DISK values).
#
# Source it; it needs $BIN (the build's bin folder).
C=16065                          # sectors per cylinder (255 x 63)
COFF=32256                       # C: starts at sector 63
BATCH='C:\WINNT\system32\KS_VT40.KSB'
BATCH_IN_C=::/WINNT/system32/KS_VT40.KSB
SM='ControlSet001\Control\Session Manager'
export MTOOLS_SKIP_CHECK=1

die() { echo "userpath: $*" >&2; exit 1; }

# The identity items of a batch line: disk class start end type fs [label]
bt_id() {
  local label=${7:-}
  printf 'Drv:%u, OParClas:%u, OStrt:%u, OEnd:%u, OParTyp:%u, OFSTyp:%u, ODrvLetter:*, OLabTyp:0, OLabSiz:%u, OLab:%s' \
    "$1" "$2" "$3" "$4" "$5" "$6" "${#label}" "$label"
}

# bt_hive MACHINE SCRIPT: runs a hivexsh -w script on C:'s SYSTEM hive.
bt_hive() {
  local m=$1 sys="$1/.SYSTEM.tmp"
  rm -f "$sys"
  mcopy -n -i "$m/disk0.img@@$COFF" ::/WINNT/system32/config/SYSTEM "$sys" || die "SYSTEM out"
  printf '%s' "$2" | hivexsh -w "$sys" >/dev/null || die "hivexsh"
  mcopy -o -i "$m/disk0.img@@$COFF" "$sys" ::/WINNT/system32/config/SYSTEM || die "SYSTEM in"
  rm -f "$sys"
}

# bt_arm MACHINE FSMAP LINE...: writes the batch (header, the snapshot of
# every disk's table, the lines) and the registry values that start it at
# the next boot.  FSMAP: "disk:start=fscode ..." (default 1 on disk 0, 16 elsewhere).
bt_arm() {
  local m=$1 fsmap=$2
  shift 2
  local f="$m/.batch.tmp" d img
  {
    printf 'VantorelBatch Version:4.0    FileCreated: 12/17/26 09:00:00\r\n\r\n'
    for ((d = 0; d < 8; d++)); do
      img="$m/disk$d.img"
      [[ -e $img ]] || break
      sfdisk -d "$img" 2>/dev/null | grep '^/' | while read -r line; do
        local start size type code
        start=$(sed -n 's/.*start= *\([0-9]*\).*/\1/p' <<<"$line")
        size=$(sed -n 's/.*size= *\([0-9]*\).*/\1/p' <<<"$line")
        type=$((16#$(sed -n 's/.*type= *\([0-9a-f]*\).*/\1/p' <<<"$line")))
        code=$( ((d == 0)) && echo 1 || echo 16)
        for kv in $fsmap; do [[ ${kv%%=*} == "$d:$start" ]] && code=${kv#*=}; done
        printf 'DISK_CONFIG_CHECK Drv:%u, OStrt:%u, ONum:%u, OParTyp:%u, OFSTyp:%u\r\n' "$d" "$start" "$size" "$type" "$code"
      done
    done
    printf '\r\n'
    for l in "$@"; do printf '%s\r\n' "$l"; done
  } >"$f"
  mcopy -o -i "$m/disk0.img@@$COFF" "$f" "$BATCH_IN_C" || die "mcopy batch"
  rm -f "$f"
  local hex="" e c
  for e in 'autocheck autochk *' "autocheck autovtnt /bat=$BATCH"; do
    for ((c = 0; c < ${#e}; c++)); do hex+=$(printf '%02x,00,' "'${e:c:1}"); done
    hex+='00,00,'
  done
  hex+='00,00'
  bt_hive "$m" "cd $SM
setval 1
BootExecute
hex:7:$hex
commit
"
  bt_hive "$m" 'cd DISK
setval 2
Information
hex:3:01,02,03,04
VirtualInfo
hex:3:05,06,07,08
commit
'
}

# The batch file's first line (BATCH_FILE_PROCESSED once it ran).
bt_mark() { mtype -i "$1/disk0.img@@$COFF" "$BATCH_IN_C" | head -n 1 | tr -d '\r'; }
