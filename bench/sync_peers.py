#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# The judge of bench/sync_peers.sh: reads a transport trace (testsupport/transport_trace.h) that
# holds, beside the master's per-cycle position, what LUMIGRID sent ("p" lines), and prints how
# far its notes and clocks lie from the master's own grid: for each stretch of rolling cycles at
# one rate (split at a start, a locate, a change of the tempo field or of the rate the position
# advances at), the least-squares line of the master's positions against the frames; a note
# belongs on a sixteenth, a clock on a sixth of one; judged from one beat (four sixteenths) after
# each stretch begins. A master whose tick counts the whole bar (Hydrogen) is judged on the lines
# at its tempo field's rate that keep every position within its tick as it cuts off to it: the
# middle one, and how far a note lies beyond what those lines leave open. Also whether the
# accompaniment's notes are the ones of their place in the master's bar, and how many notes came
# after a Stop.
# With "clock" the master is the MIDI clock the trace heard ("m" lines) instead: the clocks from
# each Start or Continue on are the grid (the first clock after a Continue is the sixteenth its
# Song Position Pointer gave), a note belongs on a sixth clock, a clock on the nearest clock. A
# Stop holds until the next Start or Continue, the last one for half a second (the session script
# stands that long before it ends, and a program whose leader has gone plays on alone).
# With "follow" LUMIGRID is the master and the "m" lines are the clock a follower sent from its own
# transport: each of its clocks is set against the moment LUMIGRID's own clocks reached the same
# song position (a follower's Song Position Pointer read as Ardour 7 sends it, in clocks), before
# and after the last change of LUMIGRID's clock period. Given the follower's polls of its transport
# ("poll NS SAMPLE SPEED ROLLING" lines, sync_peers_ardour.lua) and the moment of the change (ns),
# also its transport's speed and rate before and after it, against LUMIGRID's clock rate.
# Usage: sync_peers.py TRACE [beat|bar [TICKS-A-BAR]|clock|follow [POLLS CHANGE-NS]]
#   (bar: the master's tick counts the whole bar; TICKS-A-BAR: how finely it counts, where the
#   server publishes its ticks finer, as PipeWire does Hydrogen's 192 a bar as 1920 a beat)
import bisect
import sys


# The accompaniment at sixteenth k of the master's song: C2 on the even sixteenths of a bar's first
# half, E2 on its second half's, G1 on the odd ones.
def Accompaniment(k):
    return 0x1F if k % 2 else (0x24 if k % 16 < 8 else 0x28)


def Print(notes, clocks, runs, after_stop, downbeats):
    for name, offs in (("notes", notes), ("clocks", clocks)):
        offs.sort()
        if offs:
            print(f"{name:7} {len(offs):5} judged  p50 {offs[len(offs) // 2]:6.2f}  "
                  f"p99 {offs[int(len(offs) * 0.99)]:6.2f}  max {offs[-1]:6.2f} frames")
        else:
            print(f"{name:7} none judged")
    print(f"{runs}; note-ons after a Stop: {after_stop}; "
          f"accompaniment notes on the master's bars: {sum(downbeats)} of {len(downbeats)}")


# The program against the MIDI clock it followed: the master's runs from each Start or Continue to
# its Stop, each clock of a run at its sixteenth; judged from one beat after each run begins.
def JudgeClock(leader, program, rate):
    runs, run, spp = [], None, 0
    for frame, b, value in leader:
        if b == 0xF2:
            spp = value
        elif b in (0xFA, 0xFB):
            run = {"from": frame, "at": 0 if b == 0xFA else spp, "clocks": [], "stop": None,
                   "how": "Start" if b == 0xFA else f"SPP {spp} + Continue"}
            runs.append(run)
        elif b == 0xF8 and run is not None and run["stop"] is None:
            run["clocks"].append(frame)
        elif b == 0xFC and run is not None and run["stop"] is None:
            run["stop"] = frame
            spp = run["at"] + len(run["clocks"]) // 6
    notes, clocks, downbeats, after_stop = [], [], [], 0
    for frame, b in program:
        note_on = (b[0] & 0xF0) == 0x90 and len(b) > 2 and b[2] > 0
        if not note_on and b[0] != 0xF8:
            continue
        run = next((r for r in reversed(runs) if r["from"] <= frame), None)
        if run is None:
            continue
        if run["stop"] is not None and frame >= run["stop"]:
            if note_on and (run is not runs[-1] or frame < run["stop"] + rate / 2):
                after_stop += 1
            continue
        c = run["clocks"]
        if len(c) < 25 or frame < c[24] - 12 or frame > c[-1] + 12:
            continue
        if b[0] == 0xF8:
            i = bisect.bisect_left(c, frame)
            clocks.append(min(abs(frame - c[j]) for j in (i - 1, i) if 0 <= j < len(c)))
            continue
        sixths = c[::6]
        i = bisect.bisect_left(sixths, frame)
        j = min((j for j in (i - 1, i) if 0 <= j < len(sixths)), key=lambda j: abs(frame - sixths[j]))
        notes.append(abs(frame - sixths[j]))
        if b[0] == 0x90:
            downbeats.append(b[1] == Accompaniment(run["at"] + j))
    starts = ", ".join(f"{r['how']} ({len(r['clocks'])} clocks)" for r in runs)
    Print(notes, clocks, f"runs judged: {starts}", after_stop, downbeats)
    # How soon the program's own Stop (its notes' ends go with it) followed each of the master's.
    late = []
    for r in runs:
        if r["stop"] is not None:
            late += [f - r["stop"] for f, b in program if b[0] == 0xFC and f >= r["stop"]][:1]
    print("the program's Stop after each of the master's: " +
          ", ".join(f"{d} frames ({d * 1000 / rate:.1f} ms)" for d in late))


# A clock stream's runs from each Start or Continue: (frame, how, [(clock position, frame)]); a
# Continue goes on at its Song Position Pointer times `spp_clocks`.
def ClockRuns(events, spp_clocks):
    runs, spp, on = [], 0, False
    for frame, b in events:
        if b[0] == 0xF2 and len(b) > 2:
            spp = b[1] | b[2] << 7
        elif b[0] in (0xFA, 0xFB):
            at = 0 if b[0] == 0xFA else spp * spp_clocks
            runs.append((frame, "Start" if b[0] == 0xFA else f"SPP {spp} + Continue", at, []))
            on = True
        elif b[0] == 0xFC:
            on = False
        elif b[0] == 0xF8 and on:
            r = runs[-1]
            r[3].append((r[2] + len(r[3]), frame))
    return runs


def JudgeFollow(leader, program, rate, polls=None, change_ns=None):
    mine = ClockRuns([(f, b) for f, b in program if b[0] >= 0xF0], 6)
    theirs = ClockRuns([(f, [b, v & 0x7F, v >> 7]) for f, b, v in leader], 1)
    at = {}
    for _, _, _, clocks in mine:
        at.update(clocks)
    # Where LUMIGRID's clock period last changes by more than 1 % (the slider; its start is uneven).
    frames = [f for r in mine for _, f in r[3]]
    change = None
    for a, b, c in zip(frames, frames[1:], frames[2:]):
        if abs((c - b) - (b - a)) > 0.01 * (b - a):
            change = b
    periods = [b - a for a, b in zip(frames, frames[1:])]
    if change is not None:
        i = frames.index(change)
        print(f"LUMIGRID's clock period: {sorted(periods[:i])[i // 2]} frames before the change, "
              f"{sorted(periods[i:])[(len(periods) - i) // 2]} after")
    before, after = [], []
    for _, how, _, clocks in theirs:
        for pos, frame in clocks:
            if pos in at:
                (after if change is not None and at[pos] >= change else before).append(frame - at[pos])
    print("the follower's runs: " + (", ".join(f"{how} at {f} ({len(c)} clocks)" for f, how, _, c in theirs) or "none"))
    print(f"LUMIGRID's clocks: {len(frames)}; its period changes at frame {change}")
    for name, lags in (("before", before), ("after", after)):
        lags.sort()
        if lags:
            print(f"{name:7} the change: {len(lags):4} of the follower's clocks at LUMIGRID's positions, late by"
                  f" p50 {lags[len(lags) // 2]:7.1f}  min {lags[0]:7.1f}  max {lags[-1]:7.1f} frames")
        else:
            print(f"{name:7} the change: none of the follower's clocks at LUMIGRID's positions")
    if polls is None:
        return
    seen = []
    for line in open(polls):
        f = line.split()
        if f and f[0] == "poll":
            seen.append((int(f[1]), int(f[2]), float(f[3]), f[4] == "true"))
    for name, part in (("before", [p for p in seen if p[0] < change_ns]),
                       ("after", [p for p in seen if p[0] >= change_ns + 1e9])):
        rolling = [p for p in part if p[3]]
        speeds = sorted(p[2] for p in rolling)
        line = f"{name:7} the change: its transport rolled in {len(rolling)} of {len(part)} polls"
        if len(rolling) > 1:
            a, b = rolling[0], rolling[-1]
            line += (f", speed p50 {speeds[len(speeds) // 2]:.4f}, its position advanced"
                     f" {(b[1] - a[1]) / ((b[0] - a[0]) * 1e-9) / rate:.4f} s a second")
        print(line + (" (from a second after it)" if name == "after" else ""))


def main():
    path = sys.argv[1]
    bar_ticks = len(sys.argv) > 2 and sys.argv[2] == "bar"
    by_clock = len(sys.argv) > 2 and sys.argv[2] == "clock"
    following = len(sys.argv) > 2 and sys.argv[2] == "follow"
    bar_count = int(sys.argv[3]) if bar_ticks and len(sys.argv) > 3 else 0
    cycles, program, leader, rate = [], [], [], 48000
    for line in open(path):
        f = line.split()
        if line.startswith("# transport_trace:"):
            rate = int(f[-2])
        if not f or f[0] == "#":
            continue
        if f[0] == "m":
            leader.append((int(f[1]), int(f[2], 16), int(f[3]) if len(f) > 3 else 0))
        elif f[0] == "c":
            ft, frames, state, frame, valid, bar, beat, tick = map(int, f[1:9])
            bpb, beat_type, tpb, bpm = map(float, f[9:13])
            good = state == 1 and valid & 16 and tpb > 0
            if good and bar_ticks:
                pos = ((bar - 1) * tpb + tick) * bpb * 16 / beat_type / tpb
            elif good:
                pos = ((bar - 1) * bpb + (beat - 1) + tick / tpb) * 16 / beat_type
            rate = int(f[13])
            cycles.append((ft, frames, state, frame, pos if good else None, bpm, tpb, bpb, beat_type,
                           rate))
        elif f[0] == "p":
            program.append((int(f[1]), [int(x, 16) for x in f[2:]]))
    if by_clock:
        JudgeClock(leader, program, rate)
        return
    if following:
        JudgeFollow(leader, program, rate, *(sys.argv[3:4] + [int(sys.argv[4])] if len(sys.argv) > 4 else []))
        return
    if not cycles:
        print("no cycles")
        return
    tick = (16 / 192) if bar_ticks else (4 / 1920)
    # The fields' meter from the first cycle that has them (the master may take over later).
    first = next((c for c in cycles if c[6] > 0 and c[8] > 0), cycles[0])
    if first[6] > 0:
        c = first
        tick = (c[7] if bar_ticks else 1) * 16 / c[8] / c[6]
    field_step = tick  # the step of the fields as published
    # How finely the master really counts: a step that goes one way and back is its tick
    # (PipeWire hands Hydrogen's 192 ticks a bar on as 1920 a beat).
    pos = [c[4] for c in cycles if c[4] is not None]
    for a, b, c3, d in zip(pos, pos[1:], pos[2:], pos[3:]):
        s1, s2, s3 = b - a, c3 - b, d - c3
        flip = abs(s2 - s1)
        if abs(s3 - s1) < flip / 2 and flip < abs(s1) / 2:
            tick = max(tick, flip)
    # Stretches of rolling cycles with no jump and one tempo field, then split where the rate
    # changes by more than 2 % and 2.5 of the master's ticks a cycle.
    stretches, cur, next_frame, last_bpm = [], None, None, None
    for ft, frames, state, frame, pos, bpm, *_ in cycles:
        if pos is None:
            cur = None
            continue
        if cur is None or frame != next_frame or bpm != last_bpm:
            cur = []
            stretches.append(cur)
        cur.append((ft, pos, bpm * 16 / first[8] / 60 / first[9]))
        next_frame, last_bpm = frame + frames, bpm
    segments = []
    for s in stretches:
        if len(s) < 3:
            continue
        seg = [s[0], s[1]]
        for k in range(2, len(s)):
            r0, r1 = seg[-1][1] - seg[-2][1], s[k][1] - s[k - 1][1]
            if abs(r1 - r0) > 0.02 * abs(r0) + 2.5 * tick:
                segments.append(seg)
                seg = [s[k - 1], s[k]]
            else:
                seg.append(s[k])
        segments.append(seg)
    lines = []
    for seg in segments:
        if len(seg) < 16:
            continue
        if bar_ticks:
            # At the tempo field's rate (sixteenths a frame): the offsets every position allows,
            # each at or past its tick and short of the next (plus the step it was published in
            # when that is finer, as PipeWire loses one).
            rate = seg[0][2]
            width = tick
            if bar_count:
                c = first
                width = max(field_step, c[7] * 16 / c[8] / bar_count)
                if width > field_step:
                    width += field_step
            lo = max(p - (f - seg[0][0]) * rate for f, p, _ in seg)
            hi = min(p + width - (f - seg[0][0]) * rate for f, p, _ in seg)
            if lo <= hi:
                slope = 1 / rate
                lines.append((seg, seg[0][0] - (lo + hi) / 2 * slope, slope, (hi - lo) / 2 * slope))
                continue
        n = len(seg)
        sx = sum(p for _, p, _ in seg)
        sy = sum(f for f, _, _ in seg)
        sxx = sum(p * p for _, p, _ in seg)
        sxy = sum(p * f for f, p, _ in seg)
        slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
        offset = (sy - slope * sx) / n
        # A master that cuts its position off to the tick (Hydrogen) reaches a position half a
        # tick before it says so, on average.
        if bar_ticks:
            offset -= slope * tick / 2
        lines.append((seg, offset, slope, 0))
    notes, clocks, downbeats, beyond = [], [], [], []
    # From each cycle in which the transport stood after rolling to the next in which it rolls.
    stood = []
    for i, c in enumerate(cycles):
        if i and cycles[i - 1][2] == 1 and c[2] != 1:
            rolls = next((d[0] for d in cycles[i:] if d[2] == 1), c[0] + 4096)
            stood.append((c[0], rolls))
    after_stop = 0
    for frame, b in program:
        note_on = (b[0] & 0xF0) == 0x90 and len(b) > 2 and b[2] > 0
        if note_on and any(a <= frame < b for a, b in stood):
            after_stop += 1
        for seg, offset, slope, doubt in lines:
            if not (seg[0][0] <= frame < seg[-1][0] + 1024):
                continue
            pos = (frame - offset) / slope
            if pos < seg[0][1] + 4:
                break
            if b[0] == 0xF8:
                step = 1 / 6
            elif note_on:
                step = 1
            else:
                break
            k = round(pos / step)
            off = abs(pos - k * step) * slope
            (clocks if step < 1 else notes).append(off)
            if step == 1:
                beyond.append(max(0.0, off - doubt))
            if note_on and b[0] == 0x90:
                downbeats.append(b[1] == Accompaniment(k))
            break
    if bar_ticks:
        beyond.sort()
        print("grid open by +-" + ", ".join(f"{d:.2f}" for *_, d in lines) +
              " frames (stretches); notes beyond that: " +
              (f"p99 {beyond[int(len(beyond) * 0.99)]:.2f}  max {beyond[-1]:.2f} frames"
               if beyond else "none judged"))
    Print(notes, clocks, f"stretches judged: {len(lines)}", after_stop, downbeats)


main()
