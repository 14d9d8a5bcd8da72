// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/midi/alsa_port.h"

#include <alsa/asoundlib.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <mutex>

namespace {

constexpr const char* PortName = "LUMIGRID";

// alsa-lib prints its own complaints to stderr unless given a handler.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

class TAlsaPort final : public IMidiSink {
 public:
  // Creates the client; throws RtMidiError when ALSA refuses. Main thread.
  TAlsaPort() : Out(RtMidi::LINUX_ALSA, PortName) {
    Out.setErrorCallback(&TAlsaPort::OnError, this);
  }

  // Opens the port; false when RtMidi reported an error on the way. Main thread.
  bool OpenPort() {
    Out.openVirtualPort(PortName);
    return !Failed;
  }

  // RtMidi sends at once; a tick runs at its due moment, a few milliseconds late at most.
  void Send(const uint8_t* bytes, int length, const TTickTime&) override {
    std::lock_guard guard(Lock);
    Out.sendMessage(bytes, size_t(length));
  }

  // The note-offs of what is sounding, then All Notes Off on the channels used.
  void End(const TNoteLedger& sounding) override {
    std::lock_guard guard(Lock);
    for (const TChannelMessage& m : sounding.EndMessages()) Out.sendMessage(m.data(), m.size());
  }

  // All notes off (CC 123) and all sound off (CC 120) on every channel; programs stay.
  void Silence() override {
    std::lock_guard guard(Lock);
    for (uint8_t ch = 0; ch < 16; ++ch) {
      for (uint8_t controller : {uint8_t(123), uint8_t(120)}) {
        const uint8_t msg[3] = {uint8_t(0xB0 | ch), controller, 0};
        Out.sendMessage(msg, 3);
      }
    }
  }

 private:
  // RtMidi reports here instead of printing or throwing. A message that cannot be delivered has
  // no one to be reported to and is dropped; only failures while opening matter. Caller's thread.
  static void OnError(RtMidiError::Type type, const std::string&, void* self) {
    if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING)
      static_cast<TAlsaPort*>(self)->Failed = true;
  }

  std::mutex Lock;  // RtMidi is not thread-safe, and Send and Silence come from two threads
  RtMidiOut Out;
  bool Failed = false;  // set by OnError; read only while opening
};

}  // namespace

std::unique_ptr<IMidiSink> OpenAlsaPort() {
  // Without the sequencer device ALSA would only print errors and fail.
  if (access("/dev/snd/seq", R_OK | W_OK) != 0) return nullptr;
  snd_lib_error_set_handler(&IgnoreAlsaError);
  try {
    auto port = std::make_unique<TAlsaPort>();
    if (!port->OpenPort()) return nullptr;
    return port;
  } catch (const RtMidiError&) {
    return nullptr;
  }
}
