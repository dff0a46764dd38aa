# Sourced by the launcher and the control command: the frames of this run's
# local central system, read across the moves of its log.

# this_runs_frames <ocpp log folder> <inode> <offset>
# Prints the frames oldest first: from <offset> of the file that had <inode>
# at the launch (moved aside since, when a file of the folder has it), then
# every file after it; every file when none has it.
this_runs_frames() {
  local dir=$1 inode=$2 from=0 f files=() i
  for f in "$dir"/@*.s "$dir/current"; do [ -f "$f" ] && files+=("$f"); done
  for ((i = ${#files[@]} - 1; i >= 0; i--)); do
    if [ "$(stat -c %i "${files[i]}" 2>/dev/null)" = "$inode" ]; then
      files=("${files[@]:i}")
      from=$3
      [[ $from =~ ^[0-9]+$ ]] || from=0
      break
    fi
  done
  ((${#files[@]})) || return 0
  tail -c +$((from + 1)) "${files[0]}" 2>/dev/null || :
  ((${#files[@]} == 1)) || cat "${files[@]:1}" 2>/dev/null || :
}
