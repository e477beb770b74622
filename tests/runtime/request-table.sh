#!/usr/bin/env bash
# The runtime's request table (request_table.c) against the real torvane, which
# listens on a raw link over a Unix socket:
#
#   request-table.sh TORVANE host PROGRAM      the program built for this machine
#   request-table.sh TORVANE s390x SOURCE_DIR  built here with s390x-linux-gnu-gcc,
#                                              static, run under qemu-s390x
#
# Passes when the program found nothing wrong and torvane ended with the status 42 the
# program asked for; exits 77 with the reason where the machine lacks a tool.
set -uo pipefail
torvane=$1 target=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/runtime-table-XXXXXX")
trap 'rm -rf "$work"' EXIT
skip() { echo "skipped: $*"; exit 77; }

case $target in
  host) run=("$3") ;;
  s390x)
    source=$3
    command -v s390x-linux-gnu-gcc >/dev/null || skip "no s390x-linux-gnu-gcc (Debian: gcc-s390x-linux-gnu, libc6-dev-s390x-cross)"
    command -v qemu-s390x >/dev/null || skip "no qemu-s390x (Debian: qemu-user)"
    s390x-linux-gnu-gcc -static -std=c99 -D_DEFAULT_SOURCE -Wall -Wextra -Werror -O2 -I"$source/runtime" \
      "$source/runtime/corvanode_rt.c" "$source/tests/runtime/request_table.c" -o "$work/request_table" ||
      { echo "the cross build failed"; exit 1; }
    if command -v file >/dev/null; then
      file "$work/request_table" | grep -q MSB || { echo "the cross build is not big-endian"; exit 1; }
    fi
    run=(qemu-s390x "$work/request_table") ;;
  *) echo "usage: request-table.sh TORVANE host PROGRAM | TORVANE s390x SOURCE_DIR"; exit 2 ;;
esac

cd "$work"
printf kp >keys
RT_PROBE="probe value" timeout 60 "$torvane" /sl "unix:$work/link.sock,listen,raw,wait=30" /ss alpha beta \
  <keys >torvane.out 2>torvane.err &
torvane_pid=$!
timeout 60 "${run[@]}" "$work/link.sock"
program_status=$?
wait "$torvane_pid"
torvane_status=$?
failed=0
[ "$program_status" -eq 0 ] || { echo "the program ended with $program_status"; failed=1; }
[ "$torvane_status" -eq 42 ] || { echo "torvane ended with $torvane_status, not 42"; failed=1; }
grep -qx 'hello from the runtime' torvane.out || { echo "torvane's standard output lacks the program's line"; failed=1; }
((failed)) && { echo "torvane wrote:"; cat torvane.out torvane.err; }
exit "$failed"
