#!/usr/bin/env bash
# The board units as the build made them, checked by systemd's own reader: any word it
# says about them (an unknown key, a bad value, a command that is not there) fails.
# Before the install the units' torvane is not where they name it, so the copy checked
# here names the built one instead.
#
#   tests/units/verify.sh UNIT_FOLDER TORVANE
#
# Ends with 0 when systemd-analyze found nothing, 1 when it did, 77 without it.
set -euo pipefail
units=$1 torvane=$(realpath "$2")
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed (package systemd)"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/torvane-units-XXXXXX")
trap 'rm -rf "$dir"' EXIT

cp "$units/torvane@.socket" "$dir/"
sed -E "s|^ExecStart=[^ ]*/torvane |ExecStart=$torvane |" "$units/torvane@.service" >"$dir/torvane@.service"
grep -q "^ExecStart=$torvane " "$dir/torvane@.service" || { echo "torvane@.service has no ExecStart= that runs torvane"; exit 1; }

said=$(SYSTEMD_UNIT_PATH="$dir:" systemd-analyze verify --man=no torvane@board1.socket torvane@board1.service 2>&1) ||
  { echo "systemd-analyze verify failed:"; echo "$said"; exit 1; }
[ -z "$said" ] || { echo "systemd-analyze verify has words for the units:"; echo "$said"; exit 1; }

echo "the units are clean"
