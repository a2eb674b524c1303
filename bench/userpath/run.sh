#!/usr/bin/env bash
# The user's path, timed: each job as a batch file carried out by the
# boot-time program through `ntmachine boot`, on a fresh copy of a prepared
# machine, beside what a careful Linux user runs for the same job on the same
# bytes.  Run by hand, never by the test run.
#
#   bench/userpath/run.sh [--bin BUILD/bin] [--pairs N] [--pin CPUS] [--files MIB] [JOB...]
#
# Jobs (all by default):
#   noop        ADJUST of a 1 GiB raw partition to where it is, on a 13 GiB disk;
#               the peer is a boot of the same machine with nothing pending
#   fat32grow   FAT32 1 GiB -> 2 GiB      peer: fsck.fat -a, fatresize
#   fat32shrink FAT32 2 GiB -> 1 GiB      peer: fsck.fat -a, fatresize
#   fat16to32   FAT16 -> FAT32, 1 GiB     peer: dd of the used bytes
#   ext2grow    ext2 1 GiB -> 2 GiB       peer: e2fsck -f -y, resize2fs
#   ext2move    ext2 1 GiB moved down     peer: dd of the whole partition
#
# Pairs alternate which side runs first; both sides end with fdatasync of
# the images they wrote (sync -d).  Every result of both sides is judged
# (sfdisk --verify, fsck of the volume, sha256 of every file, or the image
# unchanged) and a wrong one stops the run.  The load is printed before and
# after each job.  The peers' checks and resize2fs go through a loop device
# over the partition (root): fsck.fat takes no offset, and resize2fs given an
# image file with an offset cuts the file to the volume's new size.  The volumes carry no label: fatresize
# leaves the boot sector's label behind the root directory's, which fsck.fat reports.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
BIN="$here/build/bin"
pairs=5
pin=""
files_mib=192
jobs=()
while (($#)); do
  case "$1" in
    --bin) BIN=$2; shift ;;
    --pairs) pairs=$2; shift ;;
    --pin) pin=$2; shift ;;
    --files) files_mib=$2; shift ;;
    -*) echo "usage: bench/userpath/run.sh [--bin DIR] [--pairs N] [--pin CPUS] [--files MIB] [JOB...]" >&2; exit 2 ;;
    *) jobs+=("$1") ;;
  esac
  shift
done
((${#jobs[@]})) || jobs=(noop fat32grow fat32shrink fat16to32 ext2grow ext2move)

source "$here/bench/userpath/machine.sh"
for tool in sfdisk mkfs.fat fsck.fat fatresize mcopy mtype mke2fs e2fsck resize2fs debugfs dumpe2fs hivexsh losetup sha256sum od; do
  command -v "$tool" >/dev/null || die "$tool missing"
done
[[ -x "$BIN/ntmachine" && -x "$BIN/autovtnt" ]] || die "no ntmachine/autovtnt in $BIN"

work=$(mktemp -d "${TMPDIR:-/tmp}/userpath-XXXXXX")
loops=()
cleanup() {
  local l
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export VT_SKIP_PAUSES=1
unset VT_MACHINE VT_DEBUG VT_FAIL_WRITES_AFTER

S=$((8 * C))          # where the volumes start
G1=$((130 * C))       # about 1 GiB
G2=$((260 * C))       # about 2 GiB
pinned() { if [[ -n $pin ]]; then taskset -c "$pin" "$@"; else "$@"; fi; }
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The files every volume holds, and their checksums.
mkdir -p "$work/files/DATA/SUB"
n=$((files_mib / 8))
for ((i = 0; i < n; i++)); do
  d="$work/files/DATA"
  ((i % 3 == 0)) && d="$work/files/DATA/SUB"
  head -c $((8 << 20)) /dev/urandom >"$d/F$i.BIN"
done
printf 'small\r\n' >"$work/files/DATA/README.TXT"
(cd "$work/files" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/files.sha"

# part IMG START SIZE -> the partition's bytes copied out (for the judges).
extract() {
  rm -f "$work/part.img"
  dd if="$1" of="$work/part.img" bs=1M iflag=skip_bytes,count_bytes skip=$(($2 * 512)) count=$(($3 * 512)) \
    conv=sparse status=none
}
# The table's first partition of an image: "START SIZE".
first_part() { sfdisk -J "$1" | python3 -c 'import json,sys; p=json.load(sys.stdin)["partitiontable"]["partitions"][0]; print(p["start"], p["size"])'; }
check_files() { (cd "$1" && sha256sum --quiet -c "$work/files.sha") || die "$2: files differ"; }

# The table names the partition the job asked for, and the volume fills it
# (to within a cluster group's worth: 8 MiB).
expect_place() { # IMG WHAT START SIZE VOLUME_SECTORS
  read -r st sz < <(first_part "$1")
  [[ "$st $sz" == "$3 $4" ]] || die "$2: partition at $st+$sz, not $3+$4"
  (($5 <= $4 && $5 + 16384 >= $4)) || die "$2: volume of $5 sectors in a partition of $4"
}
judge_fat() { # IMG WHAT START SIZE
  sfdisk --verify "$1" >/dev/null 2>&1 || die "$2: sfdisk --verify"
  read -r st sz < <(first_part "$1")
  extract "$1" "$st" "$sz"
  fsck.fat -n "$work/part.img" >/dev/null 2>&1 || die "$2: fsck.fat -n"
  local total
  total=$(od -An -tu2 -j19 -N2 "$work/part.img" | tr -d ' ')
  ((total)) || total=$(od -An -tu4 -j32 -N4 "$work/part.img" | tr -d ' ')
  expect_place "$1" "$2" "$3" "$4" "$total"
  rm -rf "$work/out" && mkdir "$work/out"
  mcopy -s -n -i "$work/part.img" ::/DATA "$work/out/" || die "$2: mcopy"
  check_files "$work/out" "$2"
}
judge_ext2() { # IMG WHAT START SIZE
  sfdisk --verify "$1" >/dev/null 2>&1 || die "$2: sfdisk --verify"
  read -r st sz < <(first_part "$1")
  extract "$1" "$st" "$sz"
  e2fsck -fn "$work/part.img" >/dev/null 2>&1 || die "$2: e2fsck -fn"
  local blocks
  blocks=$(dumpe2fs -h "$work/part.img" 2>/dev/null | sed -n 's/^Block count: *//p')
  expect_place "$1" "$2" "$3" "$4" $((blocks * 2))
  rm -rf "$work/out" && mkdir "$work/out"
  debugfs -R "rdump /DATA $work/out" "$work/part.img" >/dev/null 2>&1 || die "$2: debugfs rdump"
  check_files "$work/out" "$2"
}

# machine_with DIR TYPE: a machine whose disk 1 (13 GiB) has one partition at S.
machine_with() {
  "$BIN/ntmachine" new "$1" --disk 64M --disk 13G >/dev/null 2>&1 || die "ntmachine new"
  printf '%u,%u,%s\n' "$S" "$2" "$3" | sfdisk -q "$1/disk1.img" >/dev/null || die "sfdisk"
}
fat_volume() { # DIR BITS SIZE [spc]
  mkfs.fat -F "$2" ${4:+-s "$4"} -g 255/63 -h "$S" --offset "$S" "$1/disk1.img" $(($3 / 2)) >/dev/null 2>&1 \
    || die "mkfs.fat"
  mcopy -s -i "$1/disk1.img@@$((S * 512))" "$work/files/DATA" ::/ || die "mcopy"
}
ext2_volume() { # DIR SIZE
  mke2fs -F -q -t ext2 -b 1024 -O none,sparse_super,large_file,filetype -I 128 -d "$work/files" \
    -E offset=$((S * 512)) "$1/disk1.img" $(($2 / 2)) || die "mke2fs"
}


# Each job: prep_JOB BASE (a machine with the batch armed) and PEERBASE (the
# machine the peer starts from), peer_JOB DIR, judge_JOB DIR WHAT.
# The table and the partition's bytes (the rest of the 13 GiB is never written).
head_sha() { dd if="$1" bs=4M iflag=count_bytes count=$(((S + G1) * 512)) status=none | sha256sum; }
prep_noop() {
  machine_with "$2" "$G1" 6
  cp -a --sparse=always "$2" "$1"
  bt_arm "$1" "" "ADJUST $(bt_id 1 1 "$S" $((S + G1)) 6 16), NStrt:$S, NEnd:$((S + G1))"
  head_sha "$1/disk1.img" >"$work/noop.sha"
}
peer_noop() { pinned "$BIN/ntmachine" boot "$1" </dev/null >"$work/peer.log" 2>&1; }
judge_noop() {
  head_sha "$1/disk1.img" | cmp -s - "$work/noop.sha" || die "$2: disk 1 changed"
  sfdisk --verify "$1/disk1.img" >/dev/null 2>&1 || die "$2: sfdisk --verify"
}

fat_prep() { # BASE PEERBASE BITS FROM TO [spc]
  machine_with "$2" "$4" "$([[ $3 == 32 ]] && echo c || echo 6)"
  fat_volume "$2" "$3" "$4" "${6:-}"
  cp -a --sparse=always "$2" "$1"
}
# on_loop IMG START SIZE CMD...: CMD with "@" standing for a loop device
# over the partition (resize2fs given a file grows or cuts the file itself).
on_loop() {
  local img=$1 st=$2 sz=$3 l rc=0 a args=()
  shift 3
  l=$(losetup -f --show -o $((st * 512)) --sizelimit $((sz * 512)) "$img") || die "losetup"
  loops+=("$l")
  for a in "$@"; do [[ $a == @ ]] && args+=("$l") || args+=("$a"); done
  pinned "${args[@]}" >/dev/null 2>&1 || rc=$?
  losetup -d "$l"
  return $rc
}
fsck_fat_peer() { on_loop "$1" "$2" "$3" fsck.fat -a @ || die "fsck.fat -a failed"; }
prep_fat32grow() {
  fat_prep "$1" "$2" 32 "$G1" "$G2" 8
  bt_arm "$1" "1:$S=13" "ADJUST $(bt_id 1 1 "$S" $((S + G1)) 12 13), NStrt:$S, NEnd:$((S + G2))"
}
peer_fat32grow() {
  fsck_fat_peer "$1/disk1.img" "$S" "$G1"
  pinned fatresize -f -s $((G2 * 512)) -n 1 "$1/disk1.img" >/dev/null 2>&1 || die "fatresize"
}
judge_fat32grow() { judge_fat "$1/disk1.img" "$2" "$S" "$G2"; }
prep_fat32shrink() {
  fat_prep "$1" "$2" 32 "$G2" "$G1" 8
  bt_arm "$1" "1:$S=13" "ADJUST $(bt_id 1 1 "$S" $((S + G2)) 12 13), NStrt:$S, NEnd:$((S + G1))"
}
peer_fat32shrink() {
  fsck_fat_peer "$1/disk1.img" "$S" "$G2"
  pinned fatresize -f -s $((G1 * 512)) -n 1 "$1/disk1.img" >/dev/null 2>&1 || die "fatresize"
}
judge_fat32shrink() { judge_fat "$1/disk1.img" "$2" "$S" "$G1"; }
prep_fat16to32() {
  fat_prep "$1" "$2" 16 "$G1" "$G1"
  bt_arm "$1" "1:$S=1" "ADJUST_FAT $(bt_id 1 1 "$S" $((S + G1)) 6 1), NStrt:$S, NEnd:$((S + G1)), FATClSiz:4096, FATTyp:3, FATRootCap:0"
}
# The bytes in use (boot area, FATs, clusters in use) copied to the free
# space behind the partition.
peer_used_dd() {
  local used
  used=$(du -B1 --apparent-size "$work/files" | tail -1 | cut -f1)
  pinned dd if="$1/disk1.img" of="$1/disk1.img" bs=4M iflag=skip_bytes,count_bytes oflag=seek_bytes \
    skip=$((S * 512)) seek=$(((S + G2) * 512)) count=$((used + (8 << 20))) conv=notrunc status=none
}
peer_fat16to32() { peer_used_dd "$1"; }
judge_fat16to32() {
  judge_fat "$1/disk1.img" "$2" "$S" "$G1"
  [[ -n ${3:-} ]] || return 0
  [[ $(dd if="$work/part.img" bs=1 skip=82 count=5 status=none) == FAT32 ]] || die "$2: not FAT32"
}
prep_ext2grow() {
  machine_with "$2" "$G1" 83
  ext2_volume "$2" "$G1"
  cp -a --sparse=always "$2" "$1"
  bt_arm "$1" "1:$S=9" "ADJUST $(bt_id 1 1 "$S" $((S + G1)) 131 9), NStrt:$S, NEnd:$((S + G2))"
}
peer_ext2grow() {
  printf '%u,%u,83\n' "$S" "$G2" | sfdisk -q --no-reread "$1/disk1.img" >/dev/null 2>&1 || die "sfdisk"
  on_loop "$1/disk1.img" "$S" "$G2" e2fsck -f -y @ || die "e2fsck -f -y"
  on_loop "$1/disk1.img" "$S" "$G2" resize2fs @ || die "resize2fs"
}
judge_ext2grow() { judge_ext2 "$1/disk1.img" "$2" "$S" "$G2"; }
M0=$((30 * C))
prep_ext2move() {
  "$BIN/ntmachine" new "$2" --disk 64M --disk 13G >/dev/null 2>&1 || die "ntmachine new"
  printf '%u,%u,83\n' "$M0" "$G1" | sfdisk -q "$2/disk1.img" >/dev/null || die "sfdisk"
  mke2fs -F -q -t ext2 -b 1024 -O none,sparse_super,large_file,filetype -I 128 -d "$work/files" \
    -E offset=$((M0 * 512)) "$2/disk1.img" $((G1 / 2)) || die "mke2fs"
  cp -a --sparse=always "$2" "$1"
  bt_arm "$1" "1:$M0=9" "ADJUST $(bt_id 1 1 "$M0" $((M0 + G1)) 131 9), NStrt:$S, NEnd:$((S + G1))"
}
peer_ext2move() {
  # Down: a forward copy never reads what it wrote.
  pinned dd if="$1/disk1.img" of="$1/disk1.img" bs=4M iflag=skip_bytes,count_bytes oflag=seek_bytes \
    skip=$((M0 * 512)) seek=$((S * 512)) count=$((G1 * 512)) conv=notrunc status=none
  printf '%u,%u,83\n' "$S" "$G1" | sfdisk -q --no-reread "$1/disk1.img" >/dev/null 2>&1 || die "sfdisk"
}
judge_ext2move() { judge_ext2 "$1/disk1.img" "$2" "$S" "$G1"; }

ours() { # DIR
  local t0 t1
  t0=$(now)
  pinned "$BIN/ntmachine" boot "$1" </dev/null >"$work/ours.log" 2>&1 || { cat "$work/ours.log" >&2; die "ntmachine boot"; }
  sync -d "$1/disk0.img" "$1/disk1.img"
  t1=$(now)
  [[ $(bt_mark "$1") == "BATCH_FILE_PROCESSED " ]] || { cat "$work/ours.log" >&2; die "batch not processed: $(bt_mark "$1")"; }
  echo "$t1 - $t0" | bc
}
peer() { # JOB DIR
  local t0 t1
  t0=$(now)
  "peer_$1" "$2"
  sync -d "$2/disk1.img"
  t1=$(now)
  echo "$t1 - $t0" | bc
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

printf '%-12s %9s %9s %7s %7s %7s  %s\n' job ours_s peer_s ratio min max "load before -> after"
for job in "${jobs[@]}"; do
  declare -F "prep_$job" >/dev/null || die "no job $job"
  base="$work/$job.base" pbase="$work/$job.peer"
  "prep_$job" "$base" "$pbase"
  before=$(load)
  o=() p=() r=()
  for ((i = 0; i < pairs; i++)); do
    rm -rf "$work/run.o" "$work/run.p"
    cp -a --sparse=always "$base" "$work/run.o"
    cp -a --sparse=always "$pbase" "$work/run.p"
    if ((i % 2 == 0)); then
      to=$(ours "$work/run.o"); tp=$(peer "$job" "$work/run.p")
    else
      tp=$(peer "$job" "$work/run.p"); to=$(ours "$work/run.o")
    fi
    "judge_$job" "$work/run.o" "$job (ours)" ours
    "judge_$job" "$work/run.p" "$job (peer)"
    o+=("$to") p+=("$tp") r+=("$(echo "scale=4; $to / $tp" | bc)")
  done
  mo=$(printf '%s\n' "${o[@]}" | median)
  mp=$(printf '%s\n' "${p[@]}" | median)
  printf '%-12s %9.3f %9.3f %7.2f %7.2f %7.2f  %s -> %s\n' "$job" "$mo" "$mp" "$(echo "scale=4; $mo / $mp" | bc)" \
    "$(printf '%s\n' "${r[@]}" | sort -g | head -1)" "$(printf '%s\n' "${r[@]}" | sort -g | tail -1)" "$before" "$(load)"
  rm -rf "$base" "$pbase" "$work/run.o" "$work/run.p"
done
