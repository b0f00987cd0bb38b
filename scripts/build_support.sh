# What scripts/demo.sh, scripts/bench.sh and scripts/test.sh share about their
# builds; sourced.

# The jobs of each build: CMAKE_BUILD_PARALLEL_LEVEL where it is set (as
# `cmake --build` itself and the package's install step take it), else one
# per processor.
build_jobs() {
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    printf '%s\n' "$CMAKE_BUILD_PARALLEL_LEVEL"
  else
    nproc
  fi
}

# Reads a Ninja build's output and shows how far it has got, from Ninja's own
# "[done/total]" status: on a terminal, one line rewritten in place (cut to
# the terminal's width); otherwise one line whenever another tenth of the
# steps is done, or 30 s have passed since the last line, so that a log gets
# a dozen lines or so rather than one per step. `label` begins each line.
show_build_progress() {  # label
  local label=$1 line finished total tenth=0 last=$SECONDS width=0 text shown=0
  if [ -t 1 ]; then
    width=$(tput cols 2>/dev/null || echo 80)
    [ "$width" -gt 1 ] 2>/dev/null || width=80
  fi
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
    finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    [ "$total" -gt 0 ] || continue
    if [ "$width" -gt 0 ]; then
      text="$label: [$finished/$total] ${BASH_REMATCH[3]}"
      printf '\r\033[K%s' "${text:0:width-1}"
      shown=1
    elif [ $((finished * 10 / total)) -gt "$tenth" ] || [ $((SECONDS - last)) -ge 30 ]; then
      printf '%s: %d/%d steps (%d %%)\n' "$label" "$finished" "$total" $((finished * 100 / total))
      tenth=$((finished * 10 / total)) last=$SECONDS
    fi
  done
  # The in-place line stays, ended.
  if [ "$shown" = 1 ]; then printf '\n'; fi
  return 0
}

# Shows where a failed build's log says it first went wrong: from Ninja's
# first "FAILED:" line (or CMake's first "CMake Error") on, else the log's end.
# A parallel build's other steps go on after the first failure, so the end of
# the log need not hold it.
show_build_error() {  # log
  local log=$1
  if grep -qE '^FAILED:|CMake Error' "$log" 2>/dev/null; then
    grep -n -m1 -A60 -E '^FAILED:|CMake Error' "$log"
  else
    tail -n 60 "$log" 2>/dev/null
  fi
  return 0
}

# Runs `cmake --build dir args...` with its whole output in `log` and its
# progress on the console (show_build_progress, labelled with `dir`); the
# build's own exit status.
build_logged() {  # log, dir, more `cmake --build` args...
  local log=$1 dir=$2
  shift 2
  cmake --build "$dir" "$@" 2>&1 | tee "$log" | show_build_progress "$dir"
  return "${PIPESTATUS[0]}"
}
