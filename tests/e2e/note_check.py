#!/usr/bin/env python3
"""What the note-run end-to-end tests check, shared by the plug-in's (note-run) and the app's
(app-note-run): fluidsynth's reference MIDI files, every saved WAV against fluidsynth's own
render of its note, and the presets' mapping. The saves are named piano_kKKK_vNN_rrNN.wav.

    note_check.py midi PATH KEY VELOCITY HELD_FRAMES
    note_check.py compare PREFIX OUT WORK WARM_FRAMES "VELOCITIES" NAME...
    note_check.py presets PREFIX OUT "KEYS" "VELOCITIES" ROUND_ROBINS
"""
import array, math, re, struct, sys
import xml.etree.ElementTree as ET


def midi(path, key, velocity, held):
    # A tick of 64 frames (480 a quarter at 640 ms a quarter): the player acts on whole ticks at the
    # start of the synth's 64-frame blocks, so each note starts on a block, as it does on JACK, and
    # is held exactly `held` frames.
    def vlq(n):
        out = [n & 0x7F]
        while n > 127:
            n >>= 7
            out.insert(0, (n & 0x7F) | 0x80)
        return bytes(out)
    note = lambda delay: vlq(delay) + bytes([0x90, key, velocity]) + vlq(held // 64) + bytes([0x80, key, 0])
    events = (vlq(0) + bytes([0xFF, 0x51, 3]) + (640000).to_bytes(3, "big")
              + vlq(0) + bytes([0xC0, 0])                                 # the piano
              + note(75)                                                  # 0.1 s in
              + note(3000 - held // 64)                                   # 4 s later
              + vlq(3000) + bytes([0xFF, 0x2F, 0]))                       # 4 s for its release
    track = b"MTrk" + struct.pack(">I", len(events)) + events
    open(path, "wb").write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + track)


def compare(prefix, out, work, warm, velocities, names):

    def load(path):
        a = array.array("f")
        a.frombytes(open(path + ".f32", "rb").read())
        return a[0::2], a[1::2]

    def onset(channels, start=0, level=0.02):
        return min(next((i for i in range(start, len(c)) if abs(c[i]) >= level), len(c)) for c in channels)

    def db(x):
        return 20 * math.log10(max(x, 1e-12))

    FADE = 960  # the last 20 ms of a file fade to zero: there it may only be quieter than the synth

    def difference(got, ref, ref_onset):
        """The largest difference over the whole file, aligned by onset, relative to the file's peak."""
        shift = ref_onset - onset(got)
        peak = max(max(abs(v) for v in c) for c in got)
        worst = 0.0
        for g, r in zip(got, ref):
            fade_start = len(g) - FADE
            for i, v in enumerate(g):
                j = i + shift
                expected = r[j] if 0 <= j < len(r) else 0.0
                worst = max(worst, abs(v) - abs(expected) if i >= fade_start else abs(v - expected))
        return worst / peak

    # The files are 24-bit: for the softest notes here (peak 0.08) one step is -117 dB of the peak.
    # -100 dB leaves room for that and catches any change to the audio on its way (a gain change of
    # a thousandth of a dB, a sample missed or repeated); the two renders differ by -40 to -51 dB.
    TOLERANCE = 1.0e-5
    worst, fresh, failures = 0.0, [], []
    for name in names:
        key, layer = map(int, re.match(r"piano_k(\d+)_v(\d+)_rr\d+\.wav", name).groups())
        got = load(f"{out}/{name}")
        if onset(got) >= len(got[0]):
            failures.append(f"{name}: silent")
            continue
        ref = load(f"{work}/ref-{key}-{velocities[layer - 1]}.wav")
        as_first = difference(got, ref, onset(ref))
        as_later = difference(got, ref, onset(ref, warm))
        best = min(as_first, as_later)
        print(f"{prefix}: {name}: {len(got[0])} frames; against fluidsynth's first note {db(as_first):.1f} dB, "
              f"a later note {db(as_later):.1f} dB")
        worst = max(worst, best)
        if as_first < as_later:
            fresh.append(name)
        if best > TOLERANCE:
            failures.append(f"{name}: differs by {db(best):.1f} dB of its peak")
    print(f"{prefix}: worst difference {db(worst):.1f} dB of the note's peak (tolerance {db(TOLERANCE):.0f} dB)")
    # The run plays the lowest key's softest velocity first.
    if len(fresh) != 1 or not fresh[0].startswith(f"piano_k{min(int(n[7:10]) for n in names):03d}_v01_"):
        failures.append(f"matching fluidsynth's first note: {fresh}, expected one of the first key's softest layer")
    if failures:
        sys.exit("\n".join(failures))


def check_mapping(fmt, samples, expected, problems, fields, extra=()):
    """Each (file, attributes) a preset plays against `expected`: file -> ((lo, hi), centre,
    (vlo, vhi), rr). `fields` name the format's attributes for lo, hi, centre, vlo, vhi, rr and
    then `extra`'s values; a missing key bound is -1, a missing velocity bound the full range."""
    defaults = {0: -1, 1: -1, 2: -1, 3: 1, 4: 127}
    seen = set()
    for sample, attributes in samples:
        if sample not in expected:
            problems.append(f"{fmt} plays {sample}")
            continue
        seen.add(sample)
        (lo, hi), centre, (vlo, vhi), rr = expected[sample]
        got = tuple(int(attributes.get(name, defaults.get(i, 1))) for i, name in enumerate(fields))
        want = (lo, hi, centre, vlo, vhi, rr) + tuple(extra)
        if got != want:
            problems.append(f"{fmt} {sample}: {' '.join(fields)} {got}, expected {want}")
    if seen != set(expected):
        problems.append(f"{fmt} lacks {sorted(set(expected) - seen)}")


def presets(prefix, out, keys, velocities, rrs):

    def zone(i):  # each key reaches halfway to its neighbours, the outer ones to the keyboard's ends
        lo = 0 if i == 0 else (keys[i - 1] + keys[i]) // 2 + 1
        hi = 127 if i == len(keys) - 1 else (keys[i] + keys[i + 1]) // 2
        return lo, hi

    def layer_range(layer):  # velocity layers split at the velocities sent, the loudest up to 127
        lo = 1 if layer == 0 else velocities[layer - 1] + 1
        return lo, 127 if layer == len(velocities) - 1 else velocities[layer]

    expected = {}
    for i, key in enumerate(keys):
        for layer in range(len(velocities)):
            for rr in range(rrs):
                expected[f"piano_k{key:03d}_v{layer + 1:02d}_rr{rr + 1:02d}.wav"] = (zone(i), key, layer_range(layer), rr + 1)

    # SFZ: opcodes accumulate from <group> to its <region>s.
    regions, group, current = [], {}, None
    for raw in open(f"{out}/piano.sfz").read().splitlines():
        line = raw.split("//")[0].strip()
        if not line:
            continue
        for header, rest in re.findall(r"<(\w+)>\s*([^<]*)", line) or [(None, line)]:
            if header == "group":
                group, current = {}, "group"
            elif header == "region":
                regions.append(dict(group))
                current = "region"
            elif header is not None:
                current = None
            target = group if current == "group" else regions[-1] if current == "region" else {}
            for name, value in re.findall(r"(\w+)=(\S+)", rest):
                target[name] = value
    problems = []
    check_mapping("sfz", [(r.get("sample"), r) for r in regions], expected, problems,
                  ("lokey", "hikey", "pitch_keycenter", "lovel", "hivel", "seq_position", "seq_length"),
                  extra=(rrs,))

    # DecentSampler: attributes inherit from <groups> to <group> to <sample>.
    root = ET.parse(f"{out}/piano.dspreset").getroot()
    samples = []
    for groups in root.iter("groups"):
        for g in groups.iter("group"):
            for s in g.iter("sample"):
                a = dict(groups.attrib); a.update(g.attrib); a.update(s.attrib)
                samples.append((a.get("path"), a))
    check_mapping("dspreset", samples, expected, problems,
                  ("loNote", "hiNote", "rootNote", "loVel", "hiVel", "seqPosition"))
    if problems:
        sys.exit("\n".join(problems))
    print(f"{prefix}: the .sfz and .dspreset map {len(keys)} keys x {len(velocities)} velocities x {rrs} round robins to their files")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "midi":
        midi(args[0], int(args[1]), int(args[2]), int(args[3]))
    elif command == "compare":
        compare(args[0], args[1], args[2], int(args[3]), [int(v) for v in args[4].split()], args[5:])
    elif command == "presets":
        presets(args[0], args[1], [int(k) for k in args[2].split()], [int(v) for v in args[3].split()], int(args[4]))
    else:
        sys.exit(f"unknown command {command}")
