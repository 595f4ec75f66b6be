#!/bin/sh
# check-log.sh -- fails when R CMD check reported an ERROR or a WARNING.
# A NOTE passes: offline, the checks of CRAN incoming and of the clock can
# only note that they could not run.
log=$1
[ -f "$log" ] || { echo "no check log: $log" >&2; exit 1; }
status=$(grep '^Status:' "$log" | tail -n 1)
echo "R CMD check: ${status:-no status line}"
case $status in
  *ERROR*|*WARNING*) grep -n -B2 -A12 -E '\.\.\. (ERROR|WARNING)$' "$log" >&2; exit 1 ;;
  Status:*) exit 0 ;;
  *) exit 1 ;;
esac
