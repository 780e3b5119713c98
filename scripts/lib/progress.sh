# Progress for long steps whose output goes to a log: a line at least once a
# minute saying how long the step has run, how far it is and where its log is.
# Sourced; defines brindle_progress_run only.

# brindle_progress_run LABEL LOG SED_EXPR COMMAND...: runs COMMAND with its
# output in LOG; while it runs, prints "LABEL: 3m0s, <where> (log: LOG)" every
# BRINDLE_PROGRESS_SECONDS (60), <where> being the last text `sed -n -E
# SED_EXPR` prints for a line of LOG. Returns COMMAND's status.
brindle_progress_run() {
  local label=$1 log=$2 expr=$3
  shift 3
  local every=${BRINDLE_PROGRESS_SECONDS:-60} t0=$SECONDS rc=0 pid at elapsed
  "$@" >"$log" 2>&1 &
  pid=$!
  local next=$((SECONDS + every))
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if [ "$SECONDS" -ge "$next" ]; then
      elapsed=$((SECONDS - t0))
      at=$(sed -n -E "$expr" "$log" 2>/dev/null | tail -n 1)
      echo "$label: $((elapsed / 60))m$((elapsed % 60))s${at:+, $at} (log: $log)"
      next=$((SECONDS + every))
    fi
  done
  wait "$pid" || rc=$?
  return "$rc"
}
