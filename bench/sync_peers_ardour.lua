-- SPDX-License-Identifier: GPL-2.0-or-later
-- The Ardour part of bench/sync_peers.sh, for ardour7-lua with the JACK backend: a new session at
-- 133 BPM with a tempo marker 100 BPM at bar 13, rolled from the top, located to bar 12 while
-- rolling, stopped in bar 14 and rolled on again. The session goes to $SYNC_PEERS_SESSION.
-- $SYNC_PEERS_ARDOUR says how Ardour leads:
--   timebase  synced to the JACK transport, and so its timebase master (the default);
--   clock     on its own transport, sending MIDI clock from "ardour-clock:MIDI Clock out" to
--             LUMIGRID:in and trace:leader; not the timebase master, so that the clock leads alone.
--   follow    following LUMIGRID's MIDI clock (the user configuration makes "MIDI Clock" its
--             transport master): a session at LUMIGRID's 83.3 BPM, LUMIGRID:out connected to its
--             "MIDI Clock in" while LUMIGRID plays, its own clock out to trace:leader, for
--             $SYNC_PEERS_SECONDS; it never rolls by itself. Every 0.1 s it prints
--             "poll NS SAMPLE SPEED ROLLING": the wall clock (ns) and its transport.
-- The JACK client's name is $SYNC_PEERS_ARDOUR_CLIENT, else an empty one for the timebase and
-- "ardour-MODE" for the others: a name of each mode's own, since PipeWire's JACK (0.3.65) hangs
-- registering the ports of a second session under the name of one just ended. The name places
-- Ardour in JACK's order of clients, and so which cycle its position reaches first.
function say(s) io.stderr:write(s .. "\n") end
function pause(s) os.execute("sleep " .. s) end
local mode = os.getenv("SYNC_PEERS_ARDOUR") or "timebase"
local client = os.getenv("SYNC_PEERS_ARDOUR_CLIENT") or (mode == "timebase" and "" or "ardour-" .. mode)
AudioEngine:set_backend("JACK", client, "")
ARDOUR.config():set_send_midi_clock(mode ~= "timebase")
local s = create_session(os.getenv("SYNC_PEERS_SESSION"), "s", 48000)
assert(s)
-- 133 BPM with a marker 100 BPM at bar 13; following, LUMIGRID's 83.3 BPM (headless, Ardour's
-- tempo map never takes the clock's tempo, and it follows only a clock at its own tempo).
local tm = Temporal.TempoMap.fetch_writable ()
if mode == "follow" then
  tm:set_tempo (Temporal.Tempo (250 / 3, 250 / 3, 4), Temporal.timepos_t (0))
else
  tm:set_tempo (Temporal.Tempo (133, 133, 4), Temporal.timepos_t (0))
  tm:set_tempo (Temporal.Tempo (100, 100, 4), Temporal.timepos_t.from_ticks (Temporal.ticks_per_beat * 48))
end
Temporal.TempoMap.update (tm)

-- Rolls from the top, locates to bar 12 while rolling, stops in bar 14 and rolls on.
function play()
  pause(1.5)
  say("roll")
  Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
  pause(4)
  say("locate bar 12")
  Session:request_locate (952421, false, ARDOUR.LocateTransportDisposition.MustRoll, ARDOUR.TransportRequestSource.TRS_UI)
  pause(4.5)
  say("stop")
  Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
  pause(1)
  say("continue")
  Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
  pause(2.5)
  say("stop")
  Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
  pause(0.5)
end

if mode == "follow" then
  Session:cfg():set_jack_time_master(false)
  Session:cfg():set_external_sync(true)
  assert(Session:engine():connect(client .. ":MIDI Clock out", "trace:leader") == 0, "no trace:leader")
  assert(Session:engine():connect("LUMIGRID:out", client .. ":MIDI Clock in") == 0, "no LUMIGRID:out")
  say("following")
  for _ = 1, 10 * (tonumber(os.getenv("SYNC_PEERS_SECONDS")) or 10) do
    local now = io.popen("date +%s%N"):read("l")
    print(string.format("poll %s %d %.6f %s", now, Session:transport_sample(), Session:transport_speed(),
                        tostring(Session:transport_rolling())))
    io.stdout:flush()
    pause(0.1)
  end
elseif mode == "clock" then
  Session:cfg():set_jack_time_master(false)
  for _, to in ipairs({"LUMIGRID:in", "trace:leader"}) do
    assert(Session:engine():connect(client .. ":MIDI Clock out", to) == 0, "no " .. to)
  end
  play()
else
  Session:cfg():set_external_sync(true)
  play()
end
close_session()
quit()
