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
# Usage: sync_peers.py TRACE [beat|bar [TICKS-A-BAR]]   (bar: the master's tick counts the whole
# bar; TICKS-A-BAR: how finely it counts, where the server publishes its ticks finer, as
# PipeWire does Hydrogen's 192 a bar as 1920 a beat)
import sys


def main():
    path = sys.argv[1]
    bar_ticks = len(sys.argv) > 2 and sys.argv[2] == "bar"
    bar_count = int(sys.argv[3]) if bar_ticks and len(sys.argv) > 3 else 0
    cycles, program = [], []
    for line in open(path):
        f = line.split()
        if not f or f[0] == "#":
            continue
        if f[0] == "c":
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
    if not cycles:
        print("no cycles")
        return
    tick = (16 / 192) if bar_ticks else (4 / 1920)
    if cycles[0][6] > 0:
        c = cycles[0]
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
        cur.append((ft, pos, bpm * 16 / cycles[0][8] / 60 / cycles[0][9]))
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
                c = cycles[0]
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
                # The accompaniment: C2 on the even sixteenths of a bar's first half, E2 on its
                # second half's, G1 on the odd ones; counted on the master's bars.
                want = 0x1F if k % 2 else (0x24 if k % 16 < 8 else 0x28)
                downbeats.append(b[1] == want)
            break
    for name, offs in (("notes", notes), ("clocks", clocks)):
        offs.sort()
        if offs:
            print(f"{name:7} {len(offs):5} judged  p50 {offs[len(offs) // 2]:6.2f}  "
                  f"p99 {offs[int(len(offs) * 0.99)]:6.2f}  max {offs[-1]:6.2f} frames")
        else:
            print(f"{name:7} none judged")
    if bar_ticks:
        beyond.sort()
        print("grid open by +-" + ", ".join(f"{d:.2f}" for *_, d in lines) +
              " frames (stretches); notes beyond that: " +
              (f"p99 {beyond[int(len(beyond) * 0.99)]:.2f}  max {beyond[-1]:.2f} frames"
               if beyond else "none judged"))
    print(f"stretches judged: {len(lines)}; note-ons after a Stop: {after_stop}; "
          f"accompaniment notes on the master's bars: {sum(downbeats)} of {len(downbeats)}")


main()
