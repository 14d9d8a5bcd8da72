-- SPDX-License-Identifier: GPL-2.0-or-later
-- The Ardour part of bench/sync_peers.sh, for ardour7-lua with the JACK backend: a new session at
-- 133 BPM with a tempo marker 100 BPM at bar 13, synced to the JACK transport (Ardour is its
-- timebase master); rolled from the top, located to bar 12 while rolling, stopped in bar 14 and
-- rolled on again. The session goes to $SYNC_PEERS_SESSION.
function say(s) io.stderr:write(s .. "\n") end
function pause(s) os.execute("sleep " .. s) end
AudioEngine:set_backend("JACK", "", "")
local s = create_session(os.getenv("SYNC_PEERS_SESSION"), "s", 48000)
assert(s)
local tm = Temporal.TempoMap.fetch_writable ()
tm:set_tempo (Temporal.Tempo (133, 133, 4), Temporal.timepos_t (0))
tm:set_tempo (Temporal.Tempo (100, 100, 4), Temporal.timepos_t.from_ticks (Temporal.ticks_per_beat * 48))
Temporal.TempoMap.update (tm)
Session:cfg():set_external_sync(true)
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
