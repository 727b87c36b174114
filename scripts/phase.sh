# Sourced by the scripts that run several steps. `phase NAME COMMAND...` runs COMMAND and reports
# on standard error its wall time and the processor time that it and everything it started used,
# so that any run's log shows where its time went. It returns COMMAND's exit status.
# `background NAME COMMAND...` starts such a phase beside the steps that follow, at the lowest
# processor priority and with its output in build-logs/NAME.log; `finish NAME` waits for it and
# returns its status, with its phase line, or its whole log if it failed. A build run so uses the
# processor time that tests leave while they wait.

phase_library=$(realpath "${BASH_SOURCE[0]}")
declare -A phase_background=()

# The processor time of the finished children of the process PID (cutime + cstime of
# /proc/PID/stat), in clock ticks.
phase_children_ticks() {
  local stat fields
  stat=$(< "/proc/$1/stat")
  # The fields after the command name, which is in parentheses and may hold spaces.
  read -r -a fields <<< "${stat##*) }"
  echo $(( fields[13] + fields[14] ))
}

phase() {
  local name=$1
  shift
  # In a subshell, whose finished children are COMMAND and what it started only, so that a
  # background phase that ends meanwhile is not counted here.
  (
    self=$BASHPID status=0 start=${EPOCHREALTIME/./}
    ticks=$(phase_children_ticks "$self")
    "$@" || status=$?
    wall=$(( ${EPOCHREALTIME/./} - start )) cpu=$(( $(phase_children_ticks "$self") - ticks ))
    awk -v n="$name" -v w="$wall" -v c="$cpu" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "phase %-16s wall %7.1f s   cpu %7.1f s\n", n, w / 1e6, c / hz }' >&2
    exit $status
  )
}

# Ends the background phases still running, with everything they started: the script's own end
# leaves nothing behind.
phase_stop_background() {
  local pid
  # The process first, which stops it if it has not made its session yet, then the session's.
  for pid in "${phase_background[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
}

background() {
  local name=$1
  shift
  mkdir -p build-logs
  echo "==> $name in the background (build-logs/$name.log)" >&2
  # A session of its own: the kernel shares the processor between sessions first and by priority
  # only within one, so the session itself gets the lowest priority too (where it can). Its
  # process group, the session's, is what phase_stop_background ends.
  setsid nice -n 19 bash -c 'echo 19 2>/dev/null >/proc/self/autogroup || true
    source "$0"
    phase "$@"' "$phase_library" "$name" "$@" >"build-logs/$name.log" 2>&1 &
  phase_background[$name]=$!
  trap phase_stop_background EXIT
}

finish() {
  local name=$1 status=0
  wait "${phase_background[$name]}" || status=$?
  unset "phase_background[$name]"
  if [ "$status" -eq 0 ]; then
    grep "^phase $name " "build-logs/$name.log" >&2
  else
    cat "build-logs/$name.log" >&2
  fi
  return $status
}
