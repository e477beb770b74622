#!/usr/bin/env bash
# stdio_checks.c as the network program of torvane /ss, on the hosted retarget or bare
# metal on QEMU's documented board (see network-program.sh): errno after refused opens,
# removes and renames, getenv's storage, and exit's status.
#
#   stdio-checks.sh TORVANE RUNTIME_DIR BOARD_DIR hosted:PROGRAM|picolibc|newlib
#
# Passes when the program found nothing wrong, its atexit function's line came out,
# and torvane (and a hosted process) ended with 5. Run as root, torvane runs as nobody
# so that a file of mode 0444 is refused; without setpriv that case is left out.
set -uo pipefail
torvane=$1 here=$(cd "$(dirname "$0")" && pwd)
source "$here/network-program.sh"
network_setup "$4" "$2" "$3"
network_build "$here/stdio_checks.c"

echo kept >read-only.txt
chmod 0444 read-only.txt
writable=0
network_unprivileged || { echo "note: the run cannot leave root (no setpriv, or nobody cannot reach the build), so no case of EACCES"; writable=1; }
observe_process=1 CHECK_ONE=one CHECK_TWO=two network_serve read-only.txt "$writable"
failed=0
network_ended_with 5 || failed=1
grep -qx 'atexit ran' torvane.out || { echo "the atexit function's line did not come out"; failed=1; }
((failed)) && network_report
exit "$failed"
