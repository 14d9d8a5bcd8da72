#include "running_status.h"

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
