#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs every command the documents show, as written: the fenced blocks of README.md, HACKING.md
# and docs/*.md and the example blocks (.EX … .EE) of the manual pages. Each command that can run
# on a test machine runs; the others are listed with the reason. The last line says PASS or FAIL.
#   tools/check_docs.sh          (test.sh runs it once its own builds and passes are done)
#   tools/check_docs.sh --plan   (says what it would run, with what, and what it lists; runs none)
#
# How a command runs:
# - The commands of one block run in order in one shell, so that `cd`, variables and background
#   jobs carry over; each gets its exit status checked, and the block is bounded in time.
# - Commands that name the checkout's own paths (build/, tools/, ./run.sh, cmake, ctest) run in
#   the checkout, on the build folders test.sh made, so that nothing is built twice; the others
#   run in a scratch folder holding song.lgr and tune.lgr (copies of testdata/small.lgr), with
#   build/ first on PATH for `lumigrid` and `lumigrid-export`.
# - What a block needs is started for it and stopped by process id afterwards, as the tests do:
#   a dummy jackd (in a /dev/shm of this run's own, so the default server is this one), a
#   PulseAudio server or a PipeWire stack (tools/audio_servers.sh), an Xvfb display, the program
#   itself (until its JACK port or its sound stream is there; it must end with 0 on SIGTERM), and
#   FluidSynth as the synth `gm-synth` for a block that connects to it without starting it. A
#   block that mentions lumigrid-link runs in a network namespace of its own.
# - A command that runs until a signal ends it (./run.sh, which becomes the program, and
#   lumigrid-link) runs in the background until it is up (its window, or its SIGTERM handler in
#   /proc), then gets SIGTERM and must end with 0.
# - Every process a block starts is in its process group, which is ended when the block ends.
# What a command needs, or why it cannot run, is worked out from its text (Classify below); a
# comment line `<!-- check_docs: list REASON -->` (in a man page `.\" check_docs: list REASON`)
# before a block lists it with that reason instead, and `check_docs: needs WHAT,...` (jackd,
# pulse, pipewire, program, synth, net, tree) says what it needs when the text does not show it.
set -uo pipefail
if [ "$(id -u)" -eq 0 ] && [ -z "${CHECK_DOCS_SHM:-}" ]; then
  # A /dev/shm of this run's own: JACK's registry and sockets live there.
  exec unshare -m env CHECK_DOCS_SHM=1 bash -c 'mount -t tmpfs tmpfs /dev/shm && exec "$0" "$@"' \
    "$0" "$@"
fi
source "$(dirname "$0")/setup.sh"
source "$Root/tools/audio_servers.sh"
# Every command and check runs, whatever the one before it did.
set +e
# The documents' commands are a desktop's: the program gets a display of its own where it needs one.
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
Build="$Root/build"
[ -x "$Build/lumigrid" ] && [ -x "$Build/lumigrid-export" ] ||
  { echo "check_docs: no $Build/lumigrid: build first (./test.sh does)" >&2; exit 1; }

Work=$(mktemp -d /tmp/lumigrid-check-docs-XXXXXX)
JackPid= XvfbPid= ProgramPid= SynthPid= Group= Display=
# Cleanup: everything still running that this run started, by its process id.
StopAll() {
  [ -n "$Group" ] && { kill -TERM -- "-$Group" 2>/dev/null; sleep 0.2; kill -KILL -- "-$Group" 2>/dev/null; }
  Group=
  local pid
  for pid in $ProgramPid $SynthPid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  # The audio servers before jackd: PulseAudio's JACK sink is one of its clients.
  StopAudioServers
  for pid in $JackPid $XvfbPid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  ProgramPid= SynthPid= JackPid= XvfbPid=
  exec 4>&-
  rm -f "$Work/synth.in"
  unset DISPLAY
}
trap 'StopAll; rm -rf "$Work"' EXIT

# Commands, one record per command, NUL-separated fields: file, line, block (file:line of its
# first line), the block's note, the command's text.
python3 - "$Root" >"$Work/commands" <<'PY'
import glob, os, re, shlex, sys
root = sys.argv[1]
out = sys.stdout

def complete(text):
    if text.rstrip().endswith('\\'):
        return False
    try:
        shlex.split(text, comments=True)
        return True
    except ValueError:
        return False

def emit(path, block_line, note, lines):
    cmd, start = [], None
    for number, line in lines:
        if not cmd and not line.strip():
            continue
        if not cmd:
            start = number
        cmd.append(line)
        text = '\n'.join(cmd)
        if complete(text):
            out.write('\0'.join([path, str(start), '%s:%d' % (path, block_line), note, text]) + '\0')
            cmd = []
    if cmd:
        out.write('\0'.join([path, str(start), '%s:%d' % (path, block_line), note, '\n'.join(cmd)]) + '\0')

def unroff(line):
    for a, b in [('\\-', '-'), ('\\(aq', "'"), ('\\(dq', '"'), ('\\e', '\\'), ('\\&', ''), ('\\~', ' ')]:
        line = line.replace(a, b)
    return line

docs = ['README.md', 'HACKING.md'] + sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, 'docs', '*.md')))
for path in docs:
    lines = open(os.path.join(root, path), encoding='utf-8').read().split('\n')
    note, block, start = '', None, 0
    for i, line in enumerate(lines, 1):
        if block is None:
            m = re.match(r'\s*<!--\s*check_docs:\s*(.*?)\s*-->', line)
            if m:
                note = m.group(1)
            elif line.startswith('```'):
                # A block marked as another language than the shell's (```text) holds no commands.
                block, start, words = [], i, line[3:].strip() in ('', 'sh', 'bash', 'shell')
            elif line.strip():
                note = '' if not line.startswith('<!--') else note
        elif line.startswith('```'):
            if words:
                emit(path, start, note, block)
            block, note = None, ''
        else:
            block.append((i, line))
for page in sorted(glob.glob(os.path.join(root, 'man', '*.1'))):
    path = os.path.relpath(page, root)
    lines = open(page, encoding='utf-8').read().split('\n')
    note, block, start = '', None, 0
    for i, line in enumerate(lines, 1):
        if block is None:
            m = re.match(r'\.\\"\s*check_docs:\s*(.*)', line)
            if m:
                note = m.group(1).strip()
            elif line.startswith('.EX'):
                block, start = [], i
        elif line.startswith('.EE'):
            emit(path, start, note, block)
            block, note = None, ''
        elif not line.startswith('.'):
            block.append((i, unroff(line)))
PY

# Classify TEXT NOTE: prints "list REASON" or "run NEEDS" (a comma list of what it needs).
Classify() {
  local text=$1 note=$2 needs=""
  case "$note" in
    list\ *) echo "$note"; return ;;
    needs\ *) needs=${note#needs }; needs=${needs// /} ;;
  esac
  # What cannot run here, first.
  local sudo='(^|[[:space:];|&(])sudo[[:space:]]|(^|[[:space:]])apt(-get)?[[:space:]]+(install|remove)'
  local bench='(^|[[:space:]])(pw-jack[[:space:]]+)?(build/)?bench/'
  local synopsis='[[:space:]]\[--?[a-z]|(^|[[:space:]])(PATTERN\.lgr|OUT|DIR|BUILD_DIR|SECONDS)([[:space:]]|$)'
  if [[ "$text" =~ $sudo ]]; then
    echo "list installs or removes a package as root (sudo); a test machine's packages are set up by tools/setup.sh"
  elif [[ "$text" =~ (^|[[:space:]])\./test\.sh ]]; then
    echo "list the whole suite, of which this check is a part"
  elif [[ "$text" =~ tools/check_package\.sh ]]; then
    echo "list the package check: test.sh runs it as its step after this one"
  elif [[ "$text" =~ tools/package\.sh ]]; then
    echo "list builds the package, which tools/check_package.sh (test.sh's step after this one) builds and checks; the block goes on to install it with sudo"
  elif [[ "$text" =~ $bench ]]; then
    echo "list a benchmark: it runs for minutes, best on a quiet machine, and its figures go into docs/benchmarks.md by hand"
  elif [[ "$text" =~ $synopsis ]]; then
    echo "list a synopsis with placeholders, not a command"
  elif [[ "$text" =~ ^fluidsynth[[:space:]] ]] && [[ ! "$text" =~ [[:space:]]-[a-zA-Z]*i ]]; then
    echo "list interactive: FluidSynth's shell reads commands until quit, in a terminal of its own; the blocks that connect to gm-synth get this same command started for them, fed no commands"
  elif [[ "$text" =~ (^|[[:space:]])aconnect([[:space:]]|$) ]] && [ ! -e /dev/snd/seq ]; then
    echo "list needs the ALSA sequencer (/dev/snd/seq), which this machine lacks"
  else
    # What it needs, from its text. A command that sources tools/audio_servers.sh or
    # tools/weston.sh starts its servers itself.
    local tree='(^|[[:space:]])(build/|tools/|\./run\.sh|cmake[[:space:]]|ctest[[:space:]]|TSAN_OPTIONS=)'
    local own='source tools/(audio_servers|weston)\.sh'
    local jack='(^|[[:space:];|&(])jack_(lsp|connect|disconnect|midi_dump|midi_clock|transport|rec|showtime|wait|evmon|alias|property|samplerate|bufsize)([[:space:]]|$)'
    local pulse='(^|[[:space:]])(pactl|parecord|PULSE_SINK=)'
    local program='LUMIGRID[:/]|application\.name = "LUMIGRID"'
    [[ "$text" =~ $tree ]] && needs+=",tree"
    if [[ ! "$text" =~ $own ]]; then
      if [[ "$text" =~ pw-jack ]]; then
        needs+=",pipewire"
      else
        [[ "$text" =~ $jack ]] && needs+=",jackd"
        [[ "$text" =~ $pulse ]] && needs+=",pulse"
      fi
    fi
    [[ "$text" =~ $program ]] && needs+=",program"
    [[ "$text" =~ gm-synth ]] && [[ ! "$text" =~ fluidsynth ]] && needs+=",synth"
    # A command that runs until a signal ends it (a bridge, the program) runs in the background
    # until it has its SIGTERM handler (or for ./run.sh, its window), then gets SIGTERM.
    local bridge='^(pw-jack[[:space:]]+)?lumigrid-link([[:space:]]+--quantum[[:space:]]+[0-9]+)?$'
    [[ "$text" =~ (^|[[:space:]])lumigrid-link ]] && needs+=",net"
    if [[ "$text" =~ $bridge ]]; then
      needs+=",until-signal"
      [[ "$text" =~ pw-jack ]] || needs+=",jackd"
    fi
    [[ "$text" =~ ^\./run\.sh$ ]] && needs+=",until-window,xvfb"
    [[ "$text" =~ (^|[[:space:]])lumigrid([[:space:]]|$) ]] && needs+=",xvfb"
    echo "run ${needs#,}"
  fi
}

# Lists of records: the commands to run per block, and the listed ones.
declare -A BlockNeeds BlockCommands Mode
Blocks=()
Listed=()
while IFS= read -r -d '' file && IFS= read -r -d '' line && IFS= read -r -d '' block &&
  IFS= read -r -d '' note && IFS= read -r -d '' text; do
  verdict=$(Classify "$text" "$note")
  if [[ "$verdict" == list\ * ]]; then
    Listed+=("$file:$line"$'\x1f'"$text"$'\x1f'"${verdict#list }")
    continue
  fi
  [ -n "${BlockCommands[$block]+x}" ] || Blocks+=("$block")
  BlockNeeds[$block]+=",${verdict#run }"
  case ",${verdict#run }," in
    *,until-window,*) Mode[$file:$line]=until-window ;;
    *,until-signal,*) Mode[$file:$line]=until-signal ;;
  esac
  BlockCommands[$block]+="$file:$line"$'\x1f'"$text"$'\x1e'
done <"$Work/commands"

if [ "${1:-}" = --plan ]; then
  for block in "${Blocks[@]}"; do
    echo "run $block, needs: $(tr ',' '\n' <<<"${BlockNeeds[$block]}" | grep . | sort -u | paste -sd, -)"
    IFS=$'\x1e' read -r -d '' -a commands <<<"${BlockCommands[$block]}"
    for record in "${commands[@]}"; do
      [ -n "${record//[$'\n']/}" ] && printf '  %s: %s\n' "${record%%$'\x1f'*}" "$(head -n 1 <<<"${record#*$'\x1f'}")"
    done
  done
  for r in "${Listed[@]}"; do
    printf 'list %s: %s\n      %s\n' "${r%%$'\x1f'*}" "$(r=${r#*$'\x1f'}; head -n 1 <<<"${r%$'\x1f'*}")" "${r##*$'\x1f'}"
  done
  exit 0
fi

# A scratch folder for the commands that write files, with the pattern files they name.
Scratch="$Work/scratch"
mkdir -p "$Scratch"
cp "$Root/testdata/small.lgr" "$Scratch/song.lgr"
cp "$Root/testdata/small.lgr" "$Scratch/tune.lgr"

# WaitUntil SECONDS COMMAND...: COMMAND every 0.1 s until it succeeds.
WaitUntil() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
HasPort() { jack_lsp | grep -qx "$1"; }
HasPwPort() { pw-jack jack_lsp | grep -qx "$1"; }
HasStream() { pactl list sink-inputs | grep -q 'application.name = "LUMIGRID"'; }
HasWindow() { DISPLAY=$Display xdotool search --name '^LUMIGRID$'; }

StartXvfb() {
  local fifo=$Work/display
  rm -f "$fifo"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$Work/xvfb.log" 2>&1 &
  XvfbPid=$!
  Display=:$(timeout 30 head -n 1 "$fifo")
  [ "$Display" != : ] || return 1
  export DISPLAY=$Display
}

# Setup NEEDS: starts what the block needs; fails saying what did not start.
Setup() {
  local needs=",$1,"
  if [[ "$needs" == *,xvfb,* || "$needs" == *,program,* ]]; then StartXvfb || { echo "Xvfb did not start"; return 1; }; fi
  if [[ "$needs" == *,jackd,* ]]; then
    if [ -z "${CHECK_DOCS_SHM:-}" ]; then echo "a JACK server needs a /dev/shm of its own (run as root)"; return 1; fi
    jackd --no-realtime -d dummy -r 48000 -p 1024 >"$Work/jackd.log" 2>&1 &
    JackPid=$!
    WaitUntil 30 jack_lsp || { echo "jackd did not start"; cat "$Work/jackd.log"; return 1; }
  fi
  if [[ "$needs" == *,pulse,* ]]; then StartPulse || return 1; fi
  if [[ "$needs" == *,pipewire,* ]]; then StartPipeWire || return 1; fi
  if [[ "$needs" == *,synth,* ]]; then
    # As the documents start it in a terminal, with a pipe held open for its shell instead.
    mkfifo "$Work/synth.in"
    fluidsynth -a jack -m jack -j -o audio.jack.id=gm-synth -o midi.jack.id=gm-synth \
      /usr/share/sounds/sf2/default-GM.sf2 <"$Work/synth.in" >"$Work/synth.log" 2>&1 &
    SynthPid=$!
    exec 4>"$Work/synth.in"
    WaitUntil 30 HasPort gm-synth:midi_00 || { echo "gm-synth did not start"; return 1; }
  fi
  if [[ "$needs" == *,program,* ]]; then
    # Without a sound server of the block's, a runtime folder of its own keeps it from meeting
    # another one; it then plays through JACK, or nowhere.
    local runtime=${XDG_RUNTIME_DIR:-}
    if [[ "$needs" != *,pulse,* && "$needs" != *,pipewire,* ]]; then
      runtime=$Work/runtime
      mkdir -p -m 700 "$runtime"
    fi
    XDG_RUNTIME_DIR=$runtime "$Build/lumigrid" 2>"$Work/program.err" &
    ProgramPid=$!
    local ready=(HasWindow)
    if [[ "$needs" == *,jackd,* ]]; then ready=(HasPort LUMIGRID:out)
    elif [[ "$needs" == *,pipewire,* ]]; then ready=(HasPwPort LUMIGRID/LUMIGRID-audio:output_FL)
    elif [[ "$needs" == *,pulse,* ]]; then ready=(HasStream); fi
    WaitUntil 60 "${ready[@]}" || { echo "the program was not there within a minute: ${ready[*]}"; cat "$Work/program.err"; return 1; }
  fi
}

# EndProgram: SIGTERM to the program the setup started; fails unless it ends with 0.
EndProgram() {
  [ -n "$ProgramPid" ] || return 0
  local status
  kill -TERM "$ProgramPid"
  WaitUntil 60 sh -c "! kill -0 $ProgramPid" || { echo "the program was still running a minute after SIGTERM"; return 1; }
  wait "$ProgramPid"
  status=$?
  ProgramPid=
  [ $status -eq 0 ] || { echo "the program ended with $status after SIGTERM"; cat "$Work/program.err"; return 1; }
}

Ran=()
Failed=()
for block in "${Blocks[@]}"; do
  needs=$(tr ',' '\n' <<<"${BlockNeeds[$block]}" | grep . | sort -u | paste -sd, -)
  echo "== $block (needs: ${needs:-nothing})" >&2
  IFS=$'\x1e' read -r -d '' -a commands <<<"${BlockCommands[$block]}"
  if [[ ",$needs," == *,jackd,* || ",$needs," == *,net,* ]] && [ -z "${CHECK_DOCS_SHM:-}" ]; then
    for record in "${commands[@]}"; do
      [ -n "${record//[$'\n']/}" ] || continue
      Listed+=("$record"$'\x1f'"needs root here: a /dev/shm of its own for JACK (unshare -m), or a network namespace")
    done
    continue
  fi
  if ! Setup "$needs" >"$Work/setup.log" 2>&1; then
    cat "$Work/setup.log" >&2
    Failed+=("$block: setup: $(tail -n 1 "$Work/setup.log")")
    StopAll
    continue
  fi
  # The block's script: each command, then its place and status on descriptor 3.
  script="$Work/block.sh"
  : >"$script"
  for record in "${commands[@]}"; do
    [ -n "${record//[$'\n']/}" ] || continue
    where=${record%%$'\x1f'*}
    text=${record#*$'\x1f'}
    if [ -n "${Mode[$where]:-}" ]; then
      # It runs in the background until it is up (two minutes at most), then SIGTERM must end it
      # with 0.
      up='grep -q "^SigCgt:.*" /proc/$Program/status && (( (0x$(sed -n "s/^SigCgt:[[:space:]]*//p" /proc/$Program/status) >> 14) & 1 ))'
      [ "${Mode[$where]}" = until-window ] && up='xdotool search --name "^LUMIGRID$"'
      printf '%s &\nProgram=$!\n' "$text" >>"$script"
      printf 'for _ in $(seq 1200); do kill -0 $Program 2>/dev/null || break; { %s; } >/dev/null 2>&1 && break; sleep 0.1; done\n' "$up" >>"$script"
      printf 'kill -TERM $Program 2>/dev/null; wait $Program; echo "%s $?" >&3\n' "$where" >>"$script"
    else
      printf '%s\necho "%s $?" >&3\n' "$text" "$where" >>"$script"
    fi
  done
  cwd=$Scratch
  [[ ",$needs," == *,tree,* ]] && cwd=$Root
  runner=(bash "$script")
  [[ ",$needs," == *,net,* ]] &&
    runner=(unshare -n bash -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec bash "$0"' "$script")
  # A session of its own, whose process group holds whatever the block leaves running.
  : >"$Work/statuses"
  (cd "$cwd" && PATH="$Build:$PATH" exec setsid timeout --kill-after=10 600 "${runner[@]}" \
    3>"$Work/statuses" </dev/null) >&2 &
  Group=$!
  wait "$Group"
  for record in "${commands[@]}"; do
    [ -n "${record//[$'\n']/}" ] || continue
    where=${record%%$'\x1f'*}
    text=${record#*$'\x1f'}
    status=$(grep -m1 -F "$where " "$Work/statuses" | cut -d' ' -f2)
    if [ "$status" = 0 ]; then
      Ran+=("$where"$'\x1f'"$text")
    else
      Failed+=("$where: ${status:-did not finish}: $(head -n 1 <<<"$text")")
    fi
  done
  EndProgram >"$Work/end.log" 2>&1 || Failed+=("$block: $(head -n 1 "$Work/end.log")")
  StopAll
done

echo
echo "Ran (${#Ran[@]}):"
for r in "${Ran[@]}"; do printf '  %s: %s\n' "${r%%$'\x1f'*}" "$(head -n 1 <<<"${r#*$'\x1f'}")"; done
echo "Listed, not run (${#Listed[@]}):"
for r in "${Listed[@]}"; do
  printf '  %s: %s\n      %s\n' "${r%%$'\x1f'*}" "$(r=${r#*$'\x1f'}; head -n 1 <<<"${r%$'\x1f'*}")" "${r##*$'\x1f'}"
done
if [ ${#Failed[@]} -eq 0 ]; then
  echo "check_docs: PASS (${#Ran[@]} run, ${#Listed[@]} listed)"
  exit 0
fi
echo "Failed (${#Failed[@]}):"
for r in "${Failed[@]}"; do printf '  %s\n' "$(head -n 1 <<<"$r")"; done
echo "check_docs: FAIL (${#Failed[@]} of $((${#Ran[@]} + ${#Failed[@]})) run)"
exit 1
