// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/midi/midi_clock_parser.h"

bool TClockParser::Take(uint8_t byte, int64_t atNs, TClockMessage* m) {
  m->AtNs = atNs;
  if (byte >= 0xF8) {
    switch (byte) {
      case 0xF8:
        m->Kind = TClockMessage::TKind::Clock;
        return true;
      case 0xFA:
        m->Kind = TClockMessage::TKind::Start;
        return true;
      case 0xFB:
        m->Kind = TClockMessage::TKind::Continue;
        return true;
      case 0xFC:
        m->Kind = TClockMessage::TKind::Stop;
        return true;
      default:  // undefined, Active Sensing, System Reset: nothing for the clock
        return false;
    }
  }
  if (byte >= 0x80) {
    // Any other status ends what came before, a system exclusive or an unfinished message.
    HaveLow = false;
    DataLeft = 0;
    if (byte == 0xF0) {
      State = TState::SysEx;
    } else if (byte == 0xF2) {
      State = TState::Position;
    } else if (byte == 0xF1 || byte == 0xF3) {
      State = TState::Skip;
      DataLeft = 1;
    } else if (byte >= 0xF4) {  // undefined, Tune Request, End of Exclusive: no data
      State = TState::Idle;
    } else {
      // A channel message: its data, and any running-status data after it, is not ours.
      State = TState::Skip;
      DataLeft = -1;
    }
    return false;
  }
  switch (State) {
    case TState::Position:
      if (!HaveLow) {
        Low = byte;
        HaveLow = true;
        return false;
      }
      State = TState::Idle;
      HaveLow = false;
      m->Kind = TClockMessage::TKind::SongPosition;
      m->Value = int32_t(Low) | int32_t(byte) << 7;
      return true;
    case TState::Skip:
      if (DataLeft > 0 && --DataLeft == 0) State = TState::Idle;
      return false;
    case TState::SysEx:
    case TState::Idle:
      return false;
  }
  return false;
}
