# Sourced by the scripts that run several steps. `phase NAME COMMAND...` runs COMMAND and reports
# on standard error its wall time and the processor time that it and everything it started used,
# so that any run's log shows where its time went. It returns COMMAND's exit status.

# The processor time of this shell's finished children (cutime + cstime of /proc/PID/stat), in
# clock ticks.
phase_children_ticks() {
  local stat fields
  stat=$(< "/proc/$$/stat")
  # The fields after the command name, which is in parentheses and may hold spaces.
  read -r -a fields <<< "${stat##*) }"
  echo $(( fields[13] + fields[14] ))
}

phase() {
  local name=$1 status=0
  shift
  local start=${EPOCHREALTIME/./} ticks
  ticks=$(phase_children_ticks)
  "$@" || status=$?
  local wall=$(( ${EPOCHREALTIME/./} - start )) cpu=$(( $(phase_children_ticks) - ticks ))
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "phase %-16s wall %7.1f s   cpu %7.1f s\n", n, w / 1e6, c / hz }' >&2
  return $status
}
