-- SPDX-License-Identifier: GPL-2.0-or-later
-- The Ardour part of bench/sync_peers.sh, for ardour7-lua with the JACK backend: a new session at
-- 133 BPM with a tempo marker 100 BPM at bar 13, rolled from the top, located to bar 12 while
-- rolling, stopped in bar 14 and rolled on again. The session goes to $SYNC_PEERS_SESSION.
-- $SYNC_PEERS_ARDOUR says how Ardour leads:
--   timebase  synced to the JACK transport, and so its timebase master (the default);
--   clock     on its own transport, sending MIDI clock from "ardour-clock:MIDI Clock out" to
--             LUMIGRID:in and trace:leader; not the timebase master, so that the clock leads alone.
-- The JACK client's name is $SYNC_PEERS_ARDOUR_CLIENT, else an empty one for the timebase and
-- "ardour-clock" for the clock: a name of each mode's own, since PipeWire's JACK (0.3.65) hangs
-- registering the ports of a second session under the name of one just ended. The name places
-- Ardour in JACK's order of clients, and so which cycle its position reaches first.
function say(s) io.stderr:write(s .. "\n") end
function pause(s) os.execute("sleep " .. s) end
local mode = os.getenv("SYNC_PEERS_ARDOUR") or "timebase"
local client = os.getenv("SYNC_PEERS_ARDOUR_CLIENT") or (mode == "clock" and "ardour-clock" or "")
AudioEngine:set_backend("JACK", client, "")
ARDOUR.config():set_send_midi_clock(mode == "clock")
local s = create_session(os.getenv("SYNC_PEERS_SESSION"), "s", 48000)
assert(s)
local tm = Temporal.TempoMap.fetch_writable ()
tm:set_tempo (Temporal.Tempo (133, 133, 4), Temporal.timepos_t (0))
tm:set_tempo (Temporal.Tempo (100, 100, 4), Temporal.timepos_t.from_ticks (Temporal.ticks_per_beat * 48))
Temporal.TempoMap.update (tm)
if mode == "clock" then
  Session:cfg():set_jack_time_master(false)
  for _, to in ipairs({"LUMIGRID:in", "trace:leader"}) do
    assert(Session:engine():connect(client .. ":MIDI Clock out", to) == 0, "no " .. to)
  end
else
  Session:cfg():set_external_sync(true)
end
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
close_session()
quit()
