# Sourced by the tests that run a stdio network program under the real torvane, on one
# of three targets:
#
#   hosted:PROGRAM   PROGRAM built for this machine on the hosted retarget, a process
#                    whose standard input and output are the link (torvane's exec:)
#   picolibc, newlib built with arm-none-eabi-gcc and that library, bare metal on a
#                    QEMU board of examples/network (MACHINE: emcraft-sf2, the
#                    documented one, unless named), whose first serial port is the link
#
#   network_setup TARGET RUNTIME_DIR BOARD_DIR [MACHINE]
#                                                 makes $work, skips (77) without the tools
#   network_build SOURCE                          $work/program.elf for QEMU; nothing hosted
#   network_unprivileged                          torvane and the program run as nobody from
#                                                 now on when this runs as root (1, and root
#                                                 still, if nobody cannot run them there)
#   network_serve ARGS...                         torvane /ss ARGS in $work, its output in
#                                                 torvane.out and torvane.err, its status in
#                                                 $status, torvane's log in run.log
#   network_ended_with N                          1, saying why, unless torvane and the
#                                                 process, where its end is seen, ended with N
#
# The caller sets torvane, and runs the checks in $work.
work=$(mktemp -d "${TMPDIR:-/tmp}/network-program-XXXXXX")
trap 'pkill -KILL -f -- "-kernel $work/program.elf" 2>/dev/null; rm -rf "$work"' EXIT
skip() { echo "skipped: $*"; exit 77; }
as_user=()

network_setup() {
  target=$1 runtime=$(realpath "$2") board=$(realpath "$3") machine=${4:-emcraft-sf2} torvane=$(realpath "$torvane")
  case $target in
    hosted:*)
      program=$(realpath "${target#hosted:}") ;;
    picolibc|newlib)
      command -v qemu-system-arm >/dev/null || skip "no qemu-system-arm (Debian: qemu-system-arm)"
      command -v arm-none-eabi-gcc >/dev/null || skip "no arm-none-eabi-gcc (Debian: gcc-arm-none-eabi)" ;;
    *) echo "the target is hosted:PROGRAM, picolibc or newlib, not $target"; exit 2 ;;
  esac
  [[ $target == hosted:* || -f $board/$machine.c ]] || { echo "no board $machine in $board"; exit 2; }
  case $target in
    picolibc)
      [ -f /usr/lib/picolibc/arm-none-eabi/picolibc.specs ] || skip "no picolibc (Debian: picolibc-arm-none-eabi)"
      flags=(--specs=picolibc.specs -Wl,--wrap=fdopen) retarget=$runtime/retarget_picolibc.c ;;
    newlib)
      echo '#include <newlib.h>' | arm-none-eabi-gcc -E -x c - >/dev/null 2>&1 ||
        skip "no newlib (Debian: libnewlib-arm-none-eabi)"
      flags=() retarget=$runtime/retarget_newlib.c ;;
  esac
  cd "$work" || exit 1
}

network_build() {
  [[ $target == hosted:* ]] && return 0
  arm-none-eabi-gcc "${flags[@]}" -mcpu=cortex-m3 -mthumb -O2 -std=c99 -Wall -Wextra -Werror -nostartfiles \
    -L"$board" -T "$board/$machine.ld" -Wl,--gc-sections -I"$runtime" "$1" "$board/board.c" "$board/$machine.c" "$retarget" \
    "$runtime/corvanode_io.c" "$runtime/corvanode_rt.c" -o "$work/program.elf" || { echo "the cross build failed"; exit 1; }
}

network_unprivileged() {
  [ "$(id -u)" -eq 0 ] || return 0
  command -v setpriv >/dev/null || return 1
  local nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  # nobody must reach torvane and the program where they were built: a build in a
  # folder of root's own alone (mktemp's, say) leaves the run as root.
  "${nobody[@]}" test -x "$torvane" || return 1
  [[ $target != hosted:* ]] || "${nobody[@]}" test -x "$program" || return 1
  chown -R 65534:65534 "$work" && "${nobody[@]}" test -w "$work" || return 1
  as_user=("${nobody[@]}")
}
network_serve() {
  status=0 program_status= left_behind=
  case $target in
    hosted:*)
      # torvane starts the process on its exec: link, as the docs run it. A caller that
      # sets observe_process=1 has torvane listen on a raw Unix socket that socat joins
      # to the process's standard streams instead, so that the process's own status can
      # be kept in program.status (the exec: link ends the process with the run).
      local link="exec:$program"
      if ((${observe_process:-0})); then
        link="unix:$work/link.sock,listen,raw,wait=30"
        command -v socat >/dev/null || skip "no socat (Debian: socat)"
        # The process ends by itself once torvane has its status: nothing kills it.
        "${as_user[@]}" timeout 60 socat "UNIX-CONNECT:$work/link.sock,retry=300,interval=0.1" \
          SYSTEM:"'$program'; echo \$? >'$work/program.status'" 2>socat.err &
        program_status=none
      fi
      TORVANE_LOG=run.log "${as_user[@]}" timeout 60 "$torvane" /sl "$link" /ss "$@" </dev/null >torvane.out 2>torvane.err || status=$?
      wait
      [ -s "$work/program.status" ] && program_status=$(cat "$work/program.status") ;;
    *)
      # QEMU on torvane's exec: link, its first serial port on its standard streams, as
      # the docs run it: torvane ends it with the run, and nothing of it may be left.
      TORVANE_LOG=run.log "${as_user[@]}" timeout 120 "$torvane" \
        /sl "exec:qemu-system-arm -M $machine -display none -monitor none -serial stdio -kernel $work/program.elf" \
        /ss "$@" </dev/null >torvane.out 2>torvane.err || status=$?
      if pgrep -f -- "-kernel $work/program.elf" >/dev/null; then
        left_behind="QEMU is still running after torvane ended"
        pkill -KILL -f -- "-kernel $work/program.elf"
      fi ;;
  esac
}

network_ended_with() {
  local failed=0
  [ "$status" -eq "$1" ] || { echo "torvane ended with $status, not $1"; failed=1; }
  [[ -z $program_status || $program_status == "$1" ]] || { echo "the process ended with $program_status, not $1"; failed=1; }
  [ -z "${left_behind:-}" ] || { echo "$left_behind"; failed=1; }
  return "$failed"
}

network_report() {
  echo "torvane wrote:"
  cat torvane.out torvane.err
  [ -s socat.err ] && { echo "socat wrote:"; cat socat.err; }
  return 0
}
