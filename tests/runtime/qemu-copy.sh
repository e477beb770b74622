#!/usr/bin/env bash
# An unmodified stdio program (examples/network/copy.c) built with arm-none-eabi-gcc
# and LIBRARY (picolibc or newlib), run bare metal on the QEMU machine BOARD (one of
# the boards of examples/network: mps2-an385, lm3s6965evb, emcraft-sf2) as the network
# program of torvane /ss: QEMU's first serial port is a Unix socket that QEMU listens
# on, and torvane dials it as a raw link.
#
#   qemu-copy.sh TORVANE RUNTIME_DIR BOARD_DIR LIBRARY BOARD
#
# RUNTIME_DIR holds the runtime and the retargets (runtime/ of the tree, or
# share/corvanode/runtime installed), BOARD_DIR the board's start-up, linker script
# and the program (examples/network/, or share/doc/torvane/examples/network).
# Passes when the copy of a host file of some tens of KiB is byte for byte the
# original, the program's counts came out on torvane's standard output, the file it
# left open was flushed by exit(), and torvane ended with the status the program asked
# for; and when the program's first three requests came within half a second, where a
# UART that stalls after the first reply takes a second. Exits 77 with the reason where
# the machine lacks a tool.
set -uo pipefail
torvane=$1 runtime=$2 board=$3 library=$4 machine=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/runtime-qemu-XXXXXX")
qemu_pid=
trap '[ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null; rm -rf "$work"' EXIT
skip() { echo "skipped: $*"; exit 77; }

command -v qemu-system-arm >/dev/null || skip "no qemu-system-arm (Debian: qemu-system-arm)"
command -v arm-none-eabi-gcc >/dev/null || skip "no arm-none-eabi-gcc (Debian: gcc-arm-none-eabi)"
case $library in
  picolibc)
    [ -f /usr/lib/picolibc/arm-none-eabi/picolibc.specs ] || skip "no picolibc (Debian: picolibc-arm-none-eabi)"
    flags=(--specs=picolibc.specs -Wl,--wrap=fdopen) retarget=$runtime/retarget_picolibc.c ;;
  newlib)
    echo '#include <newlib.h>' | arm-none-eabi-gcc -E -x c - >/dev/null 2>&1 ||
      skip "no newlib (Debian: libnewlib-arm-none-eabi)"
    flags=() retarget=$runtime/retarget_newlib.c ;;
  *) echo "usage: qemu-copy.sh TORVANE RUNTIME_DIR BOARD_DIR picolibc|newlib BOARD"; exit 2 ;;
esac
[ -f "$board/$machine.c" ] || { echo "no board $machine in $board"; exit 2; }
arm-none-eabi-gcc "${flags[@]}" -mcpu=cortex-m3 -mthumb -O2 -std=c99 -Wall -Wextra -Werror -nostartfiles \
  -L"$board" -T "$board/$machine.ld" -Wl,--gc-sections -I"$runtime" "$board/copy.c" "$board/board.c" "$board/$machine.c" "$retarget" \
  "$runtime/corvanode_io.c" "$runtime/corvanode_rt.c" -o "$work/copy.elf" || { echo "the cross build failed"; exit 1; }

# Lines of every length up to 300 (longer than the program's 200-byte fgets buffer),
# an empty one, and a last line without a line end.
cd "$work"
for ((k = 0; k < 300; ++k)); do
  printf '%*s\n' "$k" '' | tr ' ' "$(printf '\\%03o' $((33 + k % 90)))"
done >in.txt
printf 'the last line, without a line end' >>in.txt

timeout 120 qemu-system-arm -M "$machine" -display none -monitor none -kernel copy.elf \
  -chardev "socket,id=link,path=$work/uart.sock,server=on,wait=on,nodelay=on" -serial chardev:link \
  >qemu.out 2>&1 &
qemu_pid=$!
status=0
COPY_STATUS=7 TORVANE_LOG=run.log timeout 120 "$torvane" /sl "unix:$work/uart.sock,raw,wait=30" /ss in.txt out.txt \
  </dev/null >torvane.out 2>torvane.err || status=$?
failed=0
[ "$status" -eq 7 ] || { echo "torvane ended with $status, not 7"; failed=1; }
cmp in.txt out.txt || failed=1
size=$(stat -c %s in.txt)
lines=$(wc -l <in.txt)
grep -qx "copied $size bytes in $lines lines of $size bytes; fread reads $size" torvane.out ||
  { echo "the program's counts are not right"; failed=1; }
grep -qx 'time ok, command interpreter yes' torvane.out || { echo "time() or system() is not right"; failed=1; }
grep -q 'unfinished line, flushed by exit$' torvane.out || { echo "exit() did not flush stdout"; failed=1; }
[ "$(cat copy.log 2>/dev/null)" = "in.txt out.txt" ] || { echo "exit() did not flush a file left open"; failed=1; }
[ ! -e copy.partial ] || { echo "the scratch file was not renamed"; failed=1; }
# Each request's line in the log begins with its time since the run began.
first=$(grep -E '^[0-9.]+ SP\.' run.log | head -3 | awk 'NR == 1 { start = $1 } END { print $1 - start }')
awk -v took="$first" 'BEGIN { exit !(took != "" && took < 0.5) }' ||
  { echo "the first three requests took ${first:-?} s, not under half a second:"; head -5 run.log; failed=1; }
[ -n "${SHOW:-}" ] && cat torvane.out
((failed)) && { echo "torvane wrote:"; cat torvane.out torvane.err; echo "QEMU wrote:"; cat qemu.out; }
exit "$failed"
