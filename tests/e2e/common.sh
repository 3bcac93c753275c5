# Shell helpers shared by the end-to-end scripts (sourced, not run). The script sets `e2e_name`
# (the prefix of its messages) and `work` (its scratch folder), and lists the processes it
# starts in `e2e_pids` so that cleanup ends them, and only them.

e2e_pids=()

fail() { echo "$e2e_name: FAIL: $*" >&2; exit 1; }
step() { echo "$e2e_name: $*"; }

require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$e2e_name: $tool is missing (run scripts/setup)" >&2; exit 1; }
    done
}

stop_process() { # pid: TERM, then KILL after a deadline; only for processes started here
    local pid=$1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

wait_for() { # seconds, description, command...: polls the command until it succeeds
    local deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        sleep 0.1
    done
}

# A private Xvfb; exports DISPLAY. The window-manager atoms are created up front (the
# framework queries them without checking) by `HELPER_DIR/ventora_x11 atoms`.
start_xvfb() { # helper_dir
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    e2e_xvfb_pid=$!
    e2e_pids+=("$e2e_xvfb_pid")
    e2e_display_ready() { [ -s "$work/display" ]; }
    wait_for 20 "Xvfb" e2e_display_ready
    export DISPLAY=":$(head -n 1 "$work/display")"
    "$1/ventora_x11" atoms
}

# A JACK dummy server of our own (synchronous); exports JACK_DEFAULT_SERVER. It ends with this
# script even when the script is killed (parent-death signal), and cleanup stops it after its
# clients. Names come from a small fixed set: a server that dies without unregistering leaves its
# entry in JACK's registry, which holds 8, and only a later server of the same name takes it
# back. A name whose server answers belongs to another run and is skipped. When the registry is
# full, jack-reclaim frees the entries of dead servers, once.
# A synchronous jackd2 cannot drop a killed client (its engine waits on it, then stops:
# "Driver is not running"): a test that kills a client stops the server with it.
start_jackd() { # rate period
    export JACK_NO_START_SERVER=1
    local slot deadline reclaimed=0
    for slot in 1 2 3 4 4; do
        export JACK_DEFAULT_SERVER="ventora-$e2e_name-$slot"
        jack_lsp >/dev/null 2>&1 && continue
        setpriv --pdeathsig TERM jackd -S --no-realtime -t 5000 -n "$JACK_DEFAULT_SERVER" \
            -d dummy -r "$1" -p "$2" >"$work/jackd.log" 2>&1 &
        e2e_jackd_pid=$!
        deadline=$((SECONDS + 30))
        until jack_lsp >/dev/null 2>&1 && kill -0 "$e2e_jackd_pid" 2>/dev/null; do
            if ! kill -0 "$e2e_jackd_pid" 2>/dev/null; then
                wait "$e2e_jackd_pid" 2>/dev/null || true
                if grep -qi "too many servers" "$work/jackd.log" && [ $reclaimed = 0 ]; then
                    reclaimed=1
                    "$(dirname "${BASH_SOURCE[0]}")/jack-reclaim" >&2
                    continue 2 # the last name is tried twice for this
                fi
                grep -q "server already active" "$work/jackd.log" && continue 2
                fail "jackd did not start: $(cat "$work/jackd.log")"
            fi
            [ $SECONDS -lt $deadline ] || { stop_process "$e2e_jackd_pid"; fail "jackd gave no answer within 30 s: $(cat "$work/jackd.log")"; }
            sleep 0.1
        done
        e2e_pids+=("$e2e_jackd_pid")
        return 0
    done
    fail "every server name is in use: $(cat "$work/jackd.log")"
}

# The JACK tools and clients run through this prefix: empty for jackd, (pw-jack) on PipeWire.
e2e_jack=()

jack_port_exists() { timeout 10 "${e2e_jack[@]}" jack_lsp 2>/dev/null | grep -xF "$1" >/dev/null; } # no -q: jack_lsp must not meet a closed pipe

# Six 48 kHz stereo hits of different strengths, 0.7 s apart, after 0.3 s of silence.
take_amplitudes=(0.45 0.1 0.8 0.2 0.6 0.3)
make_take() { # out.wav
    local parts=("$work/lead.wav") i
    sox -n -r 48000 -c 2 -b 24 "$work/lead.wav" trim 0 0.3
    sox -n -r 48000 -c 2 -b 24 "$work/gap.wav" trim 0 0.7
    for i in "${!take_amplitudes[@]}"; do
        sox -n -r 48000 -c 2 -b 24 "$work/hit$i.wav" synth 0.12 sine 440 fade q 0.002 0.12 0.1 vol "${take_amplitudes[$i]}"
        parts+=("$work/hit$i.wav" "$work/gap.wav")
    done
    sox "${parts[@]}" "$1"
}

# The native save dialogue (zenity) once it shows; its window in e2e_dialog.
e2e_dialog=""
save_dialogue_shown() {
    e2e_dialog=$(xdotool search --onlyvisible --name '^Save autosamples as$' 2>/dev/null | head -n 1)
    [ -n "$e2e_dialog" ]
}

# Answers the native save dialogue with a path, once it shows.
answer_save_dialogue() { # path
    wait_for 30 "the save dialogue" save_dialogue_shown
    timeout 10 xdotool windowfocus --sync "$e2e_dialog" || fail "the save dialogue did not take the focus"
    xdotool key --window "$e2e_dialog" ctrl+a
    xdotool type --window "$e2e_dialog" --delay 5 "$1"
    xdotool key --window "$e2e_dialog" Return
}

# The take captured into a 3 x 2 grid and saved as kick.wav: six 24-bit 48 kHz stereo files
# whose peaks rise in the order of their names (quietest first, column by column).
check_saved_take() { # folder
    local out=$1 i f peak
    local expected=(kick_v01_rr01.wav kick_v01_rr02.wav kick_v02_rr01.wav kick_v02_rr02.wav kick_v03_rr01.wav kick_v03_rr02.wav)
    local sorted_peaks=(0.100000 0.200000 0.300000 0.450000 0.600000 0.800000)
    e2e_all_files_readable() {
        for f in "${expected[@]}"; do soxi "$out/$f" >/dev/null 2>&1 || return 1; done
    }
    wait_for 30 "the six WAV files" e2e_all_files_readable
    local actual
    actual=$(cd "$out" && LC_ALL=C ls | tr '\n' ' ')
    [ "$actual" = "kick.dspreset kick.sf2 kick.sfz ${expected[*]} " ] || fail "files written: $actual"
    for f in "${expected[@]}"; do
        grep -qx "<region> seq_position=[12] sample=$f" "$out/kick.sfz" || fail "kick.sfz does not play $f"
        grep -q "path=\"$f\"" "$out/kick.dspreset" || fail "kick.dspreset does not play $f"
    done
    for i in "${!expected[@]}"; do
        f="$out/${expected[$i]}"
        [ "$(soxi -b "$f")" = 24 ] || fail "$f is not 24-bit"
        [ "$(soxi -r "$f")" = 48000 ] || fail "$f is not at 48000 Hz"
        [ "$(soxi -c "$f")" = 2 ] || fail "$f is not stereo"
        peak=$(sox "$f" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')
        python3 -c "import sys; sys.exit(abs($peak - ${sorted_peaks[$i]}) > 0.002)" \
            || fail "${expected[$i]} peaks at $peak, expected ${sorted_peaks[$i]}"
    done
}

# True when two snapshots in a row (taken by the command given, e.g. a script's `snapshot`)
# are the same picture: the window holds still. For wait_for.
holds_still() { # snapshot-command
    "$1" "$work/still-a.png"
    "$1" "$work/still-b.png"
    [ "$(compare -metric AE "$work/still-a.png" "$work/still-b.png" null: 2>&1 | awk '{ printf "%d", $1 }')" = 0 ]
}

# The same, for one area only (WxH+X+Y): the rest may change, as a caret blinks in a text field
# that keeps the focus, and a loaded machine's slow snapshots straddle its blinks.
area_holds_still() { # snapshot-command geometry
    "$1" "$work/still-a.png"
    "$1" "$work/still-b.png"
    convert "$work/still-a.png" -crop "$2" +repage "$work/still-a-area.png"
    convert "$work/still-b.png" -crop "$2" +repage "$work/still-b-area.png"
    [ "$(compare -metric AE "$work/still-a-area.png" "$work/still-b-area.png" null: 2>&1 | awk '{ printf "%d", $1 }')" = 0 ]
}

# Pixels that differ between two screenshots within a rectangle.
differing_pixels() { # a.png b.png width height x y
    convert "$1" -crop "$3x$4+$5+$6" +repage "$work/crop-a.png"
    convert "$2" -crop "$3x$4+$5+$6" +repage "$work/crop-b.png"
    compare -metric AE -fuzz 2% "$work/crop-a.png" "$work/crop-b.png" null: 2>&1 | awk '{ printf "%d", $1 }'
}

# A note run's saves against the instrument (`piano_kKKK_vNN_rrNN.wav` and the presets in OUT):
# fluidsynth's own offline render of each key and velocity (the program, then the note twice,
# 4 s apart, each held `note_frames`; the same soundfont, `fluid_options`, gain, rate, reverb and
# chorus), every WAV against it aligned by onset, and the .sfz and .dspreset mapping every key
# and velocity to its file (tests/e2e/note_check.py). Reads `keys`, `velocities`,
# `round_robins`, `note_frames`, `fluid_options`, `soundfont` and `expected` (the WAV names).
check_note_run_saves() { # out
    local out=$1 key velocity f checker
    checker="$(dirname "${BASH_SOURCE[0]}")/note_check.py"
    step "fluidsynth's own render of each note, offline"
    # FluidSynth starts a voice that has played before differently, in its first 128 frames,
    # from one never used, whatever the earlier note was: the run's first note is the one,
    # later notes the other.
    local warm_frames=$(( (3075 - 75) * 64 ))
    for key in "${keys[@]}"; do
        for velocity in "${velocities[@]}"; do
            python3 "$checker" midi "$work/ref-$key-$velocity.mid" "$key" "$velocity" "$note_frames"
            fluidsynth -n -i -q "${fluid_options[@]}" -O float -T wav -F "$work/ref-$key-$velocity.wav" \
                "$soundfont" "$work/ref-$key-$velocity.mid" >>"$work/fluid-render.log" 2>&1 \
                || fail "fluidsynth could not render key $key at velocity $velocity: $(tail -n 5 "$work/fluid-render.log")"
        done
    done

    step "every WAV against its render, aligned by onset"
    for f in "$out"/*.wav "$work"/ref-*.wav; do sox -V1 "$f" -t f32 -c 2 "$f.f32"; done
    python3 "$checker" compare "$e2e_name" "$out" "$work" "$warm_frames" "${velocities[*]}" "${expected[@]}" \
        || fail "the captures do not match the instrument"

    step "the presets map every key and velocity to its file"
    python3 "$checker" presets "$e2e_name" "$out" "${keys[*]}" "${velocities[*]}" "$round_robins" || fail "the presets"
}

#==============================================================================
# The app's note run, driven through its window: fluidsynth on JACK, the app's JACK MIDI output
# chosen in SETTINGS, the run panel set by clicking and typing, START, SAVE. The script defines
# `app_pid`, `window`, `click` and `snapshot`, and sets `fluid_pid` (empty) and the run: `keys`,
# `key_names` (lowest and highest), `key_step`, `velocities`, `round_robins`, `note_seconds`,
# `tail_seconds` and `gap_seconds`.

# Debian's fluidsynth as JACK client "ventora-fluid" (audio and MIDI), General MIDI piano on
# channel 1, reverb and chorus off; commands through a FIFO on descriptor 5. Sets `fluid_pid` and
# `fluid_options` (the offline render uses the same).
start_fluidsynth() { # rate
    fluid_options=(-R 0 -C 0 -g 1 -r "$1")
    echo "select 0 1 0 0" >"$work/fluid.cmd"
    mkfifo "$work/fluid.in"
    "${e2e_jack[@]}" fluidsynth -a jack -m jack "${fluid_options[@]}" -o audio.jack.id=ventora-fluid -o midi.jack.id=ventora-fluid \
        -f "$work/fluid.cmd" "$soundfont" <"$work/fluid.in" >"$work/fluid.log" 2>&1 &
    fluid_pid=$!
    exec 5>"$work/fluid.in"
    e2e_fluid_ready() {
        kill -0 "$fluid_pid" 2>/dev/null || fail "fluidsynth exited: $(tail -n 5 "$work/fluid.log")"
        jack_port_exists ventora-fluid:midi_00 && jack_port_exists ventora-fluid:left && jack_port_exists ventora-fluid:right
    }
    wait_for 60 "fluidsynth's JACK ports" e2e_fluid_ready
    echo channels >&5
    e2e_fluid_on_piano() { grep -qx "chan 0, Yamaha Grand Piano" "$work/fluid.log"; }
    wait_for 20 "fluidsynth to list its channels" e2e_fluid_on_piano
}

stop_fluidsynth() { # it must have lived through the run
    kill -0 "$fluid_pid" 2>/dev/null || fail "fluidsynth exited during the run: $(tail -n 5 "$work/fluid.log")"
    echo quit >&5
    exec 5>&-
    e2e_fluid_gone() { ! kill -0 "$fluid_pid" 2>/dev/null; }
    wait_for 20 "fluidsynth to quit" e2e_fluid_gone
    wait "$fluid_pid" || true
    fluid_pid=""
}

connect_fluidsynth_audio() { # fluidsynth's audio into the app's inputs
    "${e2e_jack[@]}" jack_connect ventora-fluid:left "Ventora Sampler:in_1" || fail "could not connect fluidsynth's left output"
    "${e2e_jack[@]}" jack_connect ventora-fluid:right "Ventora Sampler:in_2" || fail "could not connect fluidsynth's right output"
}

# SETTINGS, "JACK MIDI (...)" chosen from the MIDI output list with the mouse and keyboard, OK;
# then the port is connected to fluidsynth as a patchbay would.
choose_jack_midi_output() {
    snapshot "$work/before-settings.png"
    click 629 37                                # SETTINGS
    e2e_settings_shown() { snapshot "$work/settings.png"; [ "$(differing_pixels "$work/before-settings.png" "$work/settings.png" 700 205 0 69)" -gt 500 ]; }
    wait_for 10 "the settings panel" e2e_settings_shown
    e2e_app_windows() { xdotool search --all --onlyvisible --pid "$app_pid" --name '' 2>/dev/null | wc -l; }
    local windows_before_menu
    windows_before_menu=$(e2e_app_windows)
    e2e_menu_open() { [ "$(e2e_app_windows)" -gt "$windows_before_menu" ]; }
    click 400 221                               # the MIDI output box
    wait_for 10 "the MIDI output list" e2e_menu_open
    # Without an ALSA sequencer the list is the JACK port, then "<< none >>", which is chosen.
    if ls /dev/snd/seq >/dev/null 2>&1; then fail "this machine has an ALSA sequencer: the list's order is not known here"; fi
    xdotool key Up Return
    e2e_midi_port_ready() { jack_port_exists "Ventora Sampler MIDI:midi_out"; }
    wait_for 20 "the app's JACK MIDI port" e2e_midi_port_ready
    e2e_menu_closed() { [ "$(e2e_app_windows)" -le "$windows_before_menu" ]; }
    wait_for 10 "the list to close" e2e_menu_closed
    click 547 252                               # OK
    e2e_settings_closed() { snapshot "$work/after-settings.png"; [ "$(differing_pixels "$work/before-settings.png" "$work/after-settings.png" 700 205 0 69)" -lt 50 ]; }
    wait_for 10 "the settings panel to close" e2e_settings_closed
    "${e2e_jack[@]}" jack_connect "Ventora Sampler MIDI:midi_out" ventora-fluid:midi_00 || fail "could not connect the app's MIDI port to fluidsynth"
}

# RUN, the panel set as a user sets it (loops off: every frame is compared with the render),
# START, and a wait for the run's end.
play_note_run() {
    snapshot "$work/before-panel.png"
    click 474 37                                # RUN in the header
    e2e_panel_shown() { snapshot "$work/panel.png"; [ "$(differing_pixels "$work/before-panel.png" "$work/panel.png" 330 90 20 99)" -gt 500 ]; }
    wait_for 20 "the run panel" e2e_panel_shown
    e2e_app_has_focus() {
        local focus
        focus=$(xdotool getwindowfocus 2>/dev/null) && [ -n "$focus" ] || return 1
        [ "$(xdotool getwindowpid "$focus" 2>/dev/null)" = "$app_pid" ]
    }
    e2e_set_field() { # x y text: click into the field, select what it holds, type over it
        click "$1" "$2"
        wait_for 10 "the app to take the keyboard focus" e2e_app_has_focus
        xdotool key --clearmodifiers ctrl+a
        xdotool type --delay 20 "$3"
    }
    e2e_set_field 138 107 "${key_names[0]}"     # lowest key
    e2e_set_field 208 107 "${key_names[1]}"     # highest key
    e2e_set_field 319 107 "$key_step"           # step
    e2e_set_field 130 126 "${#velocities[@]}"   # velocity count (rewrites the list)
    e2e_set_field 249 126 "${velocities[*]}"    # the list itself
    e2e_set_field 130 145 "$round_robins"       # round robins
    click 158 145                               # loops off
    e2e_set_field 136 164 "$note_seconds"       # note
    e2e_set_field 180 164 "$tail_seconds"       # tail
    e2e_set_field 277 164 "$gap_seconds"        # gap

    # START lit while no run is under way; a run greys it out (see tests/e2e/note-run).
    e2e_start_button() { snapshot "$1"; convert "$1" -crop 60x14+25+178 +repage "$1.start.png"; }
    xdotool mousemove --window "$window" 300 260
    wait_for 20 "START to hold still" area_holds_still snapshot 60x14+25+178
    e2e_start_button "$work/idle.png"
    e2e_start_looks_lit() {
        xdotool mousemove --window "$window" 300 260
        e2e_start_button "$work/now.png"
        [ "$(compare -metric AE -fuzz 5% "$work/idle.png.start.png" "$work/now.png.start.png" null: 2>&1 | awk '{ printf "%d", $1 }')" = 0 ]
    }
    e2e_start_greyed() { e2e_start_looks_lit && return 1; cp "$work/now.png" "$work/running.png"; }

    step "START, and the run to its end"
    click 55 185                                # START
    local started=$SECONDS notes=$(( ${#keys[@]} * ${#velocities[@]} * round_robins ))
    wait_for 20 "the run to start (START greyed out)" e2e_start_greyed
    wait_for $(( notes * 20 )) "the run to end (START lit again)" e2e_start_looks_lit
    step "the run of $notes notes took $(( SECONDS - started )) s"
}

# SAVE through the dialogue as OUT/piano.wav: the presets and one WAV a note, nothing else. Sets
# `expected` (the WAV names).
save_note_run() { # out
    local out=$1 key layer rr f
    mkdir -p "$out"
    click 542 37                                # SAVE in the header
    answer_save_dialogue "$out/piano.wav"
    expected=()
    for key in "${keys[@]}"; do
        for layer in $(seq -f %02g 1 ${#velocities[@]}); do
            for rr in $(seq -f %02g 1 "$round_robins"); do expected+=("piano_k$(printf %03d "$key")_v${layer}_rr$rr.wav"); done
        done
    done
    e2e_saved() {
        [ -s "$out/piano.sfz" ] && [ -s "$out/piano.dspreset" ] && [ -s "$out/piano.sf2" ] || return 1
        for f in "${expected[@]}"; do soxi "$out/$f" >/dev/null 2>&1 || return 1; done
    }
    wait_for 30 "the instrument's files" e2e_saved
    local actual
    actual=$(cd "$out" && LC_ALL=C ls | tr '\n' ' ')
    [ "$actual" = "piano.dspreset piano.sf2 piano.sfz ${expected[*]} " ] || fail "files written: $actual"
}

check_jack_midi_output_kept() { # settings file, after the app has quit
    grep -q '<VALUE name="jackMidiOutput" val="1"/>' "$1" || fail "the settings file does not keep the JACK MIDI output: $(cat "$1")"
}
