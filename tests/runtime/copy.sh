#!/usr/bin/env bash
# An unmodified stdio program (examples/network/copy.c) as the network program of
# torvane /ss, on the hosted retarget or bare metal on a QEMU board with picolibc or
# newlib (see network-program.sh):
#
#   copy.sh TORVANE RUNTIME_DIR BOARD_DIR hosted:PROGRAM|picolibc|newlib [MACHINE]
#
# RUNTIME_DIR holds the runtime and the retargets (runtime/ of the tree, or
# share/corvanode/runtime installed), BOARD_DIR the board's start-up, linker script
# and the program (examples/network/, or share/doc/torvane/examples/network).
# Passes when the copy of a host file of some tens of KiB is byte for byte the
# original, the program's counts came out on torvane's standard output, the file it
# left open was flushed by exit(), and torvane ended with the status the program asked
# for (a hosted process with it too); and on a board, when the program's first three
# requests came within half a second, where a UART that stalls after the first reply
# takes a second. Exits 77 with the reason where the machine
# lacks a tool.
set -uo pipefail
torvane=$1
source "$(dirname "$0")/network-program.sh"
network_setup "$4" "$2" "$3" "${5:-}"
network_build "$board/copy.c"

# Lines of every length up to 300 (longer than the program's 200-byte fgets buffer),
# an empty one, and a last line without a line end.
for ((k = 0; k < 300; ++k)); do
  printf '%*s\n' "$k" '' | tr ' ' "$(printf '\\%03o' $((33 + k % 90)))"
done >in.txt
printf 'the last line, without a line end' >>in.txt

COPY_STATUS=7 network_serve in.txt out.txt
failed=0
network_ended_with 7 || failed=1
cmp in.txt out.txt || failed=1
size=$(stat -c %s in.txt)
lines=$(wc -l <in.txt)
grep -qx "copied $size bytes in $lines lines of $size bytes; fread reads $size" torvane.out ||
  { echo "the program's counts are not right"; failed=1; }
grep -qx 'time ok, command interpreter yes' torvane.out || { echo "time() or system() is not right"; failed=1; }
grep -q 'unfinished line, flushed by exit$' torvane.out || { echo "exit() did not flush stdout"; failed=1; }
[ "$(cat copy.log 2>/dev/null)" = "in.txt out.txt" ] || { echo "exit() did not flush a file left open"; failed=1; }
[ ! -e copy.partial ] || { echo "the scratch file was not renamed"; failed=1; }
if [[ $target != hosted:* ]]; then
  # Each request's line in the log begins with its time since the run began.
  first=$(grep -E '^[0-9.]+ SP\.' run.log | head -3 | awk 'NR == 1 { start = $1 } END { print $1 - start }')
  awk -v took="$first" 'BEGIN { exit !(took != "" && took < 0.5) }' ||
    { echo "the first three requests took ${first:-?} s, not under half a second:"; head -5 run.log; failed=1; }
fi
[ -n "${SHOW:-}" ] && cat torvane.out
((failed)) && network_report
exit "$failed"
