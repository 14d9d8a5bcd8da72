// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/midi/running_status.h"

namespace {

// Number of data bytes that follow `status`; -1 for statuses a short message cannot carry.
int DataBytes(uint8_t status) {
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 1 : 2;  // program change, channel pressure
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    case 0xF0:  // system exclusive needs a long message
    case 0xF7:
      return -1;
    default:
      return 0;
  }
}

}  // namespace

int ExpandShortMsg(uint32_t msg, TRunningByte& running, uint8_t out[3]) {
  const uint8_t low = uint8_t(msg);
  const bool hasStatus = low >= 0x80;
  const uint8_t status = hasStatus ? low : running;
  if (status == 0) return 0;
  const int data = DataBytes(status);
  if (data < 0) return 0;

  // The data bytes follow the status byte, or start at the lowest byte under running status.
  const int shift = hasStatus ? 8 : 0;
  out[0] = status;
  for (int i = 0; i < data; ++i) {
    const uint8_t b = uint8_t(msg >> (shift + 8 * i));
    if (b >= 0x80) return 0;
    out[1 + i] = b;
  }

  if (status < 0xF0)
    running = status;
  else if (status < 0xF8)
    running = 0;
  return 1 + data;
}

void TNoteLedger::Take(const uint8_t* bytes, int length) {
  if (length < 1 || bytes[0] < 0x80 || bytes[0] >= 0xF0) return;
  const int channel = bytes[0] & 0x0F;
  const int kind = bytes[0] & 0xF0;
  Used = uint16_t(Used | 1 << channel);
  if (length < 3) return;
  uint8_t& on = Sounding[channel][bytes[1] & 0x7F];
  if (kind == 0x90 && bytes[2] != 0) {
    if (on < 255) ++on;
  } else if (kind == 0x80 || kind == 0x90) {
    if (on > 0) --on;
  } else if (kind == 0xB0 && (bytes[1] == 123 || bytes[1] == 120)) {
    Sounding[channel].fill(0);
  }
}

void TNoteLedger::Clear() {
  for (auto& channel : Sounding) channel.fill(0);
}

std::vector<TChannelMessage> TNoteLedger::EndMessages() const {
  std::vector<TChannelMessage> out;
  for (int channel = 0; channel < 16; ++channel)
    for (int note = 0; note < 128; ++note)
      for (int i = 0; i < Sounding[channel][note]; ++i)
        out.push_back({uint8_t(0x80 | channel), uint8_t(note), 0});
  for (int channel = 0; channel < 16; ++channel)
    if ((Used >> channel & 1) != 0) out.push_back({uint8_t(0xB0 | channel), 123, 0});
  return out;
}
