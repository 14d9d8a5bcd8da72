-- SPDX-License-Identifier: GPL-2.0-or-later
-- For ardour7-lua with the JACK backend, client "ardour-clock": a new session at 133 BPM in
-- $ARDOUR_CLOCK_SESSION on its own transport (not the JACK timebase master), its MIDI clock out
-- connected to LUMIGRID:in and sync-listener:leader; rolled from the top for 3 s, stopped, and
-- closed a second later. It rolls 2 s after the session exists: until its option is turned off,
-- a new session is the JACK transport's timebase master, stopped, and LUMIGRID follows that.
function pause(s) os.execute("sleep " .. s) end
AudioEngine:set_backend("JACK", "ardour-clock", "")
ARDOUR.config():set_send_midi_clock(true)
assert(create_session(os.getenv("ARDOUR_CLOCK_SESSION"), "s", 48000))
local tm = Temporal.TempoMap.fetch_writable ()
tm:set_tempo (Temporal.Tempo (133, 133, 4), Temporal.timepos_t (0))
Temporal.TempoMap.update (tm)
Session:cfg():set_jack_time_master(false)
for _, to in ipairs({"LUMIGRID:in", "sync-listener:leader"}) do
  assert(Session:engine():connect("ardour-clock:MIDI Clock out", to) == 0, "no " .. to)
end
pause(2)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
pause(3)
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
pause(1)
close_session()
quit()
