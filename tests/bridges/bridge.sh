#!/usr/bin/env bash
# torvane and corvanode-sim joined by the bridges people put between a host server and
# an emulator or a board: socat and ser2net. Each run takes a fresh folder, the real
# binaries and one wiring, and either plays a whole session through it or kills the
# bridge in the middle of a bulk copy.
#
#   tests/bridges/bridge.sh TORVANE CORVANODE-SIM WIRING session|killed
#
# Ends with 0 when every check held, 1 at the first that did not (with the logs of
# every process), 77 when the wiring cannot run on this machine, with the reason.
# Only loopback; every port and pseudo-terminal is chosen at run time; every wait has
# a limit, and whatever the run started is ended before it returns.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 TORVANE CORVANODE-SIM WIRING session|killed" >&2
  exit 2
fi
torvane=$(realpath "$1") sim=$(realpath "$2") wiring=$3 phase=$4
here=$(cd "$(dirname "$0")" && pwd)
boot=$here/../../examples/demo.boot
readonly limit=30            # seconds for any one thing to happen
# and for the whole run, well inside the test runner's own time-out, so that the run
# always ends itself and what it started
readonly run_deadline=$((${EPOCHREALTIME/./} + 90 * 1000000))
readonly write_size=1015     # what the script's copy asks of each SP.WRITE

dir=$(mktemp -d "${TMPDIR:-/tmp}/torvane-bridge-XXXXXX")
declare -A pid=() status=() program=()
tty_fd=""

# ---- reporting --------------------------------------------------------------------

show_logs() {
  local log
  for log in "$dir"/{torvane,sim,bridge,cable}.{out,err}; do
    [ -s "$log" ] || continue
    echo "--- ${log##*/}:"
    tail -c 3000 "$log" | cat -v
  done
}

fail() {
  echo "FAIL [$wiring $phase]: $*"
  show_logs
  exit 1
}

skip() {
  echo "SKIP [$wiring $phase]: $*"
  exit 77
}

check() {  # MESSAGE COMMAND...: fails with the message unless the command succeeds
  local message=$1
  shift
  "$@" || fail "$message"
}

# ---- processes --------------------------------------------------------------------

# NAME COMMAND...: runs the command in the folder, standard input from /dev/null,
# its output in NAME.out and NAME.err.
start() {
  local name=$1
  shift
  (cd "$dir" && exec "$@") </dev/null >"$dir/$name.out" 2>"$dir/$name.err" &
  pid[$name]=$!
}

running() { kill -0 "${pid[$1]}" 2>/dev/null; }
stopped() { ! running "$1"; }

# SECONDS COMMAND...: true as soon as the command is, false when the time is up.
within() {
  local seconds=$1
  shift
  local deadline=$((${EPOCHREALTIME/./} + seconds * 1000000))
  ((deadline < run_deadline)) || deadline=$run_deadline
  until "$@"; do
    ((${EPOCHREALTIME/./} < deadline)) || return 1
    sleep 0.01
  done
}

# NAME [SECONDS]: waits for the process to end by itself and keeps its status.
finish() {
  local name=$1 seconds=${2:-$limit}
  within "$seconds" stopped "$name" || fail "$name still running after $seconds s"
  local code=0
  wait "${pid[$name]}" || code=$?
  status[$name]=$code
  unset "pid[$name]"
}

# NAME: ends the process if it still runs (a bridge that serves for ever).
end() {
  [ -n "${pid[$1]:-}" ] || return 0
  kill -TERM "${pid[$1]}" 2>/dev/null || true
  within 5 stopped "$1" || kill -KILL "${pid[$1]}" 2>/dev/null || true
  finish "$1" 5
}

cleanup() {
  local name
  for name in "${!pid[@]}"; do
    kill -KILL "${pid[$name]}" 2>/dev/null || true
    wait "${pid[$name]}" 2>/dev/null || true
  done
  [ -z "$tty_fd" ] || exec {tty_fd}>&-
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---- waiting for things -----------------------------------------------------------

exists() { [ -e "$1" ]; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
has_bytes() { (($(size_of "$1") >= $2)); }
holds() { grep -q -- "$2" "$1" 2>/dev/null; }

# A port that nothing on this machine has open, below the range the kernel hands out
# for port 0, so that another program's bind cannot take it meanwhile.
free_port() {
  local port hex
  while :; do
    port=$((20000 + RANDOM % 12000))
    printf -v hex ':%04X ' "$port"
    grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null || break
  done
  echo "$port"
}

tcp_listening() {
  local hex
  printf -v hex '0100007F:%04X 00000000:0000 0A' "$1"
  grep -q "$hex" /proc/net/tcp
}

unix_listening() { grep -q " 00010000 0001 01 [0-9]* $1\$" /proc/net/unix; }

holds_or_ended() {
  local name=$1
  shift
  "$@" || stopped "$name"
}

# NAME WHAT COMMAND...: waits for the command to hold, which is up to the process
# NAME; fails at once when that process ends first.
await() {
  local name=$1 what=$2
  shift 2
  within "$limit" holds_or_ended "$name" "$@" || fail "$what not seen within $limit s"
  "$@" || { finish "$name" 1; fail "$name ended with ${status[$name]} before $what"; }
}

# The port that the simulator listens on after --tcp 0.
sim_port() {
  await sim "the simulator listening" holds "$dir/sim.err" "corvanode-sim: listening on tcp:"
  sed -n 's/^corvanode-sim: listening on tcp:127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.err"
}

# ---- the pieces of a run ----------------------------------------------------------

run_torvane() { start torvane env "CORVANODE=$1" "$torvane" /sb demo.boot; }

# torvane's pseudo-terminal, held open by the test as well, so that the line's
# settings can be read after torvane has let it go.
hold_tty() {  # MAKER PATH
  await "$1" "the pseudo-terminal $2" exists "$2"
  exec {tty_fd}<>"$2"
  stty -g <&"$tty_fd" >"$dir/tty.before"
}

let_tty_go() {
  exec {tty_fd}>&-
  tty_fd=""
}

# PROGRAM: where it is, as program[PROGRAM]; ser2net lives in /usr/sbin, which a
# user's PATH may lack.
need() {
  program[$1]=$(command -v "$1" || command -v "/usr/sbin/$1" || true)
  [ -n "${program[$1]}" ] || skip "$1 is not installed (Debian package $1; scripts/test installs it)"
}

ser2net_up_or_down() { tcp_listening "$port" || stopped bridge; }

# ser2net in the foreground as the bridge, serving CONNECTOR on the raw TCP port
# $port. Buffers of 4096 bytes and no character delay make it about as fast as socat;
# its defaults (64-byte buffers, a wait after each character) make a link crawl. A
# ser2net that does not come up is a machine that cannot run it, not a fault of
# torvane's.
start_ser2net() {
  local connector=$1
  cat >"$dir/ser2net.yaml" <<EOF
connection: &corvanode
  accepter: tcp(nodelay),127.0.0.1,$port
  connector: $connector
  options:
    dev-to-net-bufsize: 4096
    net-to-dev-bufsize: 4096
    chardelay: false
EOF
  start bridge "${program[ser2net]}" -n -u -c "$dir/ser2net.yaml" -P "$dir/ser2net.pid"
  within 10 ser2net_up_or_down || true
  if ! tcp_listening "$port"; then
    local said
    said=$(tr '\n' ' ' <"$dir/bridge.err")
    end bridge
    skip "ser2net does not listen on 127.0.0.1:$port (it said: ${said:-nothing})"
  fi
}

# ---- the wirings ------------------------------------------------------------------
#
# Each starts the simulator, the bridge and torvane in the order the wiring needs,
# with $script and $baud of the phase; the bridge listens on $port. Where torvane's
# line is a pseudo-terminal the test holds it too ($tty); $line_outlives_bridge says
# that the line stays up when the bridge goes, as a serial cable does when the
# machine at its far end dies.

tty="" line_outlives_bridge=0

# socat as the bridge with ARGS, which have it listen on $port.
socat_bridge() {
  start bridge "${program[socat]}" "$@"
  await bridge "socat listening on port $port" tcp_listening "$port"
}

# The simulator dials the bridge with the raw link, and torvane opens its serial line.
dial_bridge_and_open_line() {
  start sim "$sim" --connect tcp:127.0.0.1:"$port" --raw "$script"
  run_torvane "serial:$tty,baud=$baud"
}

# A serial cable between two machines, stood in for by two pseudo-terminals that
# socat joins: torvane's end is $dir/tty, the far machine's $dir/far.
null_modem_cable() {
  start cable "${program[socat]}" pty,link="$dir/tty",rawer pty,link="$dir/far",rawer
  await cable "the cable's far end" exists "$dir/far"
  tty=$dir/tty line_outlives_bridge=1
  hold_tty cable "$tty"
}

# socat makes a pseudo-terminal for torvane's serial line and bridges it to TCP, where
# the simulator dials in with the raw link.
wire_socat_pty() {
  need socat
  socat_bridge pty,link="$dir/tty",rawer tcp-listen:"$port",bind=127.0.0.1,reuseaddr
  tty=$dir/tty
  hold_tty bridge "$tty"
  dial_bridge_and_open_line
}

# torvane on a serial cable whose far end socat serves on TCP at the same rate; the
# simulator dials in.
wire_socat_null_modem() {
  need socat
  null_modem_cable
  socat_bridge open:"$dir/far",rawer,b"$baud" tcp-listen:"$port",bind=127.0.0.1,reuseaddr
  dial_bridge_and_open_line
}

# The cable relayed by socat: torvane listens on a Unix socket, the simulator dials a
# TCP port, socat joins the two.
wire_socat_cable_unix() {
  need socat
  run_torvane "unix:$dir/link.sock,listen"
  await torvane "torvane listening on $dir/link.sock" unix_listening "$dir/link.sock"
  socat_bridge tcp-listen:"$port",bind=127.0.0.1,reuseaddr,nodelay unix-connect:"$dir/link.sock"
  start sim "$sim" --connect tcp:127.0.0.1:"$port" "$script"
}

# The cable the other way: the simulator listens on a Unix socket and torvane dials
# socat's TCP port. OPTIONS go to socat first.
wire_socat_cable_tcp() {
  need socat
  start sim "$sim" --unix "$dir/sim.sock" "$script"
  await sim "the simulator listening" holds "$dir/sim.err" "corvanode-sim: listening on "
  socat_bridge "$@" tcp-listen:"$port",bind=127.0.0.1,reuseaddr,nodelay unix-connect:"$dir/sim.sock"
  run_torvane "tcp:127.0.0.1:$port"
}

# The same in one-byte pieces: every cable message arrives a byte at a time.
wire_socat_b1() { wire_socat_cable_tcp -b1; }

# A raw relay with torvane dialing: the simulator listens raw on TCP, socat relays
# another TCP port to it.
wire_socat_raw_dial() {
  need socat
  local sim_listens
  start sim "$sim" --tcp 0 --raw "$script"
  sim_listens=$(sim_port)
  socat_bridge tcp-listen:"$port",bind=127.0.0.1,reuseaddr,nodelay tcp:127.0.0.1:"$sim_listens",nodelay
  run_torvane "tcp:127.0.0.1:$port,raw"
}

# A raw relay with torvane listening: the simulator dials socat, which dials torvane.
wire_socat_raw_listen() {
  need socat
  local torvane_port=$port
  until [ "$torvane_port" != "$port" ]; do torvane_port=$(free_port); done
  run_torvane "tcp:127.0.0.1:$torvane_port,listen,raw"
  await torvane "torvane listening on port $torvane_port" tcp_listening "$torvane_port"
  socat_bridge tcp-listen:"$port",bind=127.0.0.1,reuseaddr,nodelay tcp:127.0.0.1:"$torvane_port",nodelay
  start sim "$sim" --connect tcp:127.0.0.1:"$port" --raw "$script"
}

# ser2net serves the simulator's serial line (a pseudo-terminal whose other end the
# simulator holds) on a raw TCP port, and torvane dials it.
wire_ser2net_device() {
  need ser2net
  local line
  start sim "$sim" --pty "$dir/sim.line" "$script"
  await sim "the simulator's serial line" exists "$dir/sim.line"
  line=$(sed -n 's/^serial://p' "$dir/sim.line")
  start_ser2net "serialdev,$line,115200n81,local"
  run_torvane "tcp:127.0.0.1:$port,raw"
}

# The other way round: torvane on a serial cable whose far end ser2net serves on a
# raw TCP port at the same rate; the simulator dials in.
wire_ser2net_null_modem() {
  need ser2net
  need socat
  null_modem_cable
  start_ser2net "serialdev,$dir/far,${baud}n81,local"
  dial_bridge_and_open_line
}

# ---- the two phases ---------------------------------------------------------------

# One-byte pieces cost socat two system calls a byte: a sixteenth of the bulk keeps
# such a run within seconds.
declare -A bulk_share=([socat-b1]=16)

prepare() {  # SCRIPT BULK-BYTES BAUD
  script=$here/$1
  bulk=$(($2 / ${bulk_share[$wiring]:-1}))
  baud=$3
  port=$(free_port)
  cp "$boot" "$dir/demo.boot"
  head -c "$bulk" /dev/urandom >"$dir/bulk.in"
  local wire=wire_${wiring//-/_}
  declare -F "$wire" >/dev/null || { echo "no such wiring: $wiring" >&2; exit 2; }
  "$wire"
}

under_way_or_over() { has_bytes "$dir/bulk.out" $((64 * 1024)) || stopped torvane || stopped sim; }

no_socket_left() { [ -z "$(find "$dir" -type s)" ]; }

# WORD...: the settings of the held line, as stty -a names them, include each word.
line_is() {
  local mode word
  mode=" $(stty -a <&"$tty_fd" | tr ';\n' '  ') "
  for word in "$@"; do
    [[ $mode == *" $word "* ]] || return 1
  done
}

tty_as_before() {
  stty -g <&"$tty_fd" >"$dir/tty.after"
  cmp -s "$dir/tty.before" "$dir/tty.after"
}

# What is left once torvane has ended: the line as torvane found it, and no socket
# file of torvane's or the simulator's.
wind_up() {
  if [ -n "$tty" ] && ((line_outlives_bridge || !bridge_killed)); then
    check "the line's settings are not those it had before torvane" tty_as_before
  fi
  [ -z "$tty" ] || let_tty_go
  # A relay passes torvane's close on to the simulator by itself; a pseudo-terminal
  # has no carrier, so there the bridge is ended first.
  [ -z "$tty" ] || end bridge
  finish sim
  end bridge
  end cable
  check "a socket file is left: $(find "$dir" -type s)" no_socket_left
}

bridge_killed=0

# As a crash would: no time to close anything. Taken out of the shell's jobs first,
# so that it does not report the kill.
kill_bridge() {
  disown "${pid[bridge]}"
  kill -KILL "${pid[bridge]}"
  bridge_killed=1
  within 10 stopped bridge || fail "the bridge survived SIGKILL"
  unset "pid[bridge]"
}

session() {
  # A size that no write size divides, so that the last write is a short one.
  prepare session.cvs $((1024 * 1024 + 123)) 1000000
  finish torvane
  [ "${status[torvane]}" -eq 7 ] || fail "torvane ended with ${status[torvane]}, not the 7 the script asked for"
  check "torvane did not boot" holds "$dir/torvane.out" "^Booting root corvanode\.\.\.ok"
  check "torvane did not print the greeting" holds "$dir/torvane.out" "^Hello through the bridge!$"
  check "note.txt does not hold what was written" cmp -s "$dir/note.txt" <(printf 'one line\r\n\0\021\023\177\377 end')
  check "bulk.out is not bulk.in, byte for byte" cmp "$dir/bulk.in" "$dir/bulk.out"
  wind_up
  [ "${status[sim]}" -eq 0 ] || fail "the simulator ended with ${status[sim]}"
  check "the simulator did not print the file read back" holds "$dir/sim.out" 'read back: "one line\\r\\n\\x00'
  check "the simulator did not see the whole copy" holds "$dir/sim.out" "^copied $bulk bytes$"
}

killed() {
  prepare killed.cvs $((16 * 1024 * 1024)) 9600
  within "$limit" under_way_or_over || fail "the copy not under way within $limit s"
  running torvane && running sim || fail "the run ended before the copy was under way"
  if [ -n "$tty" ]; then
    check "torvane's line is not raw 8N1 at 9600 baud: $(stty -a <&"$tty_fd")" line_is "speed 9600 baud" \
      cs8 -parenb -cstopb clocal -crtscts -ixon -ixoff -icanon -echo -opost
  fi
  kill_bridge
  if ((line_outlives_bridge)); then
    # Nothing on a line without carrier tells that its far end is gone: torvane sees at
    # most the time-out of a request cut short, and between requests it waits. It is
    # ended as its user would end it.
    kill -TERM "${pid[torvane]}"
    finish torvane 10
    case ${status[torvane]} in
      2) check "torvane's report does not name SIGTERM" holds "$dir/torvane.out" "ended by SIGTERM" ;;
      4) check "torvane's report is not a time-out" holds "$dir/torvane.out" "protocol error, timed out" ;;
      *) fail "torvane ended with ${status[torvane]}, neither 2 (SIGTERM) nor 4 (a time-out)" ;;
    esac
  else
    finish torvane 10
    [ "${status[torvane]}" -eq 4 ] || fail "torvane ended with ${status[torvane]}, not 4, after its bridge was killed"
    check "torvane's report does not say the corvanode is gone" \
      grep -qzP 'because\nCorvanode no longer available\.\n$' "$dir/torvane.out"
  fi
  local copied
  copied=$(size_of "$dir/bulk.out")
  ((copied < bulk)) || fail "the copy ended before the bridge was killed"
  ((copied % write_size == 0)) || fail "bulk.out holds $copied bytes, not a whole number of $write_size-byte writes"
  check "bulk.out is not the start of bulk.in" cmp -s -n "$copied" "$dir/bulk.in" "$dir/bulk.out"
  wind_up
}

case $phase in
  session | killed) "$phase" ;;
  *) echo "no such phase: $phase" >&2; exit 2 ;;
esac
echo "ok [$wiring $phase]"
