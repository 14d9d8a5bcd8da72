// SPDX-License-Identifier: GPL-2.0-or-later
#include "smf/record_buffer.h"

#include <new>

#include "model/tables.h"
#include "platform/file/posix_file.h"
#include "smf/framing.h"

// Builds a recording's track body in memory and writes it out as a MIDI file. A new body opens
// with program setup and tempo; the caller appends events and the end of track. The length is
// known before writing starts, so no seek back is needed.
bool TRecordBuffer::Append(const uint8_t* bytes, size_t count) noexcept {
  try {
    Bytes.insert(Bytes.end(), bytes, bytes + count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

std::unique_ptr<TRecordBuffer> NewRecordBuffer(int32_t tickPeriod) {
  // Four ticks to the quarter note: 180 ms gives 720000 µs.
  return NewRecordBufferOfUs(uint32_t(tickPeriod) * 4000u);
}

std::unique_ptr<TRecordBuffer> NewRecordBufferOfUs(uint32_t usPerQuarter) {
  auto body = std::make_unique<TRecordBuffer>();
  body->Append(ProgramSetupBytes.data(), ProgramSetupBytes.size());
  const auto tempo = TempoEventOfUs(usPerQuarter);
  body->Append(tempo.data(), tempo.size());
  return body;
}

bool WriteRecordingFile(TFile& file, const TRecordBuffer& body) {
  const auto length = BigEndian32(uint32_t(body.Size()));
  // Only the chunk type is taken from TrackHeader, since its own length field is zero.
  return file.Write(SmfHeader.data(), SmfHeader.size()) && file.Write(TrackHeader.data(), 4) &&
         file.Write(length.data(), length.size()) && file.Write(body.Data(), body.Size());
}
