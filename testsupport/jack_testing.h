// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A JACK server of the test's own on the dummy backend, and a client that records what arrives at
// its MIDI input with the frame and cycle of every event. For tests and benchmarks.
//
// With LUMIGRID_JACK_RUNNING set (test.sh sets it for the run under `pw-jack` on its PipeWire),
// the tests use the server that already runs instead of starting jackd: TJackServer then only
// checks that it answers, and the tests that must stop, restart or miss a server skip.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/jack/jack_port.h"
#include "testsupport/child_process.h"

// Whether the tests use the JACK server already running (LUMIGRID_JACK_RUNNING) rather than
// servers of their own.
bool UseRunningJackServer();

// Gives this process a /dev/shm of its own (a mount namespace with a fresh tmpfs there), and so
// a registry of JACK servers of its own. JACK keeps that registry in /dev/shm/jack-shm-registry
// with room for eight servers (MAX_SERVERS in jack2's shm.h) shared by the whole machine, and a
// client killed mid-call leaves it, or the metadata store /dev/shm/jack_db-UID, locked or
// half-written for every later client. With a private one, no other run's servers count against
// the eight and nothing stale is seen; a test process runs one server at a time. As
// root through a mount namespace alone, otherwise inside a user namespace of its own. Done once,
// at the first call, which must come before any JACK call and while the process has one thread
// (the JACK tests link jack_private_registry.cpp, which calls it before main). Nothing is done
// with UseRunningJackServer(): that server is the machine's. Returns "" when done or not needed,
// else why it could not be done (the JACK tests then skip with that reason).
const std::string& PrivateJackRegistry();

// `jackd -n NAME -d dummy -r 48000 -p PERIOD` under a name no other run uses, made the default
// server of this process (JACK_DEFAULT_SERVER), so that every client the process opens reaches it.
// Stopped by its process id when destroyed. With UseRunningJackServer(), the running server in
// its place, which is left running: its rate and period are the run's (48 kHz, 1024 frames on
// test.sh's PipeWire). Starts nothing when PrivateJackRegistry() fails. Main thread.
class TJackServer {
 public:
  static constexpr uint32_t Rate = 48000;  // frames per second
  // `name` empty: a name of its own.
  explicit TJackServer(uint32_t period = 1024, const std::string& name = "");
  ~TJackServer();
  TJackServer(const TJackServer&) = delete;
  TJackServer& operator=(const TJackServer&) = delete;

  // Whether the server answers a client; false when it could not be started.
  bool Running() const { return (Server && Server->Running()) || Given; }
  // Ends the server: SIGTERM, or SIGKILL with `hard`; waits until the process has gone and
  // removes what it left in /dev/shm. Nothing for a running server given to the tests.
  void Stop(bool hard = false);
  const std::string& Name() const { return ServerName; }
  // Changes the server's period to `frames`: through a client on our own jackd; on the running
  // server (PipeWire's) by forcing the graph's quantum in PipeWire's settings, which stays forced
  // for the rest of the run, as a patchbay's setting would. True when the change was accepted.
  bool SetPeriod(uint32_t frames);

 private:
  void RemoveLeftovers();

  std::string ServerName;
  uint32_t Period;                     // frames
  std::optional<TPeerProcess> Server;  // our jackd, from its start to its Stop
  bool Given = false;                  // the running server answered in place of one of our own
};

// A name for a server that does not run, made the default server of this process, so that a
// client looks for it and finds none. Main thread.
std::string UseAbsentJackServer();

// Whether a client can reach the default server now. Main thread.
bool JackServerAnswers();

// One MIDI event as the recorder received it.
struct TRecordedEvent {
  uint32_t Frame;    // JACK frame time of the event
  TJackCycle Cycle;  // the cycle it arrived in, on CLOCK_MONOTONIC
  uint8_t Bytes[3];
  uint8_t Length;
};

// A client "lumigrid-recorder" with MIDI input "in", connected to `source`; keeps the first
// Capacity events it receives. Main thread, while the server runs.
class TJackRecorder {
 public:
  static constexpr size_t Capacity = 65536;
  explicit TJackRecorder(const char* source);
  ~TJackRecorder();
  TJackRecorder(const TJackRecorder&) = delete;
  TJackRecorder& operator=(const TJackRecorder&) = delete;

  // Whether the client runs and is connected to its source.
  bool Connected() const { return Ok; }
  // The server's frame time now, as its cycles have counted it (jack_frame_time). Main thread,
  // while connected.
  uint32_t FrameTime() const;
  // The events received so far, in order. Any thread.
  std::vector<TRecordedEvent> Events() const;
  // Closes the client; Events() stays. Main thread.
  void Close();

 private:
  static int OnProcess(uint32_t frames, void* self);

  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  bool Ok = false;
  std::atomic<bool> ServerGone{false};   // set by JACK when the server goes away
  std::vector<TRecordedEvent> Received;  // Capacity entries, filled up to Count
  std::atomic<size_t> Count{0};
};

// A client `name` with the audio input "in", connected to `source` when given (otherwise it hears
// what others connect to it); counts the frames it receives and those that carry sound. Like the
// recorder, it gives its client up when the server goes away. Main thread, while the server runs.
class TJackListener {
 public:
  explicit TJackListener(const char* name = "lumigrid-listener", const char* source = nullptr);
  ~TJackListener();
  TJackListener(const TJackListener&) = delete;
  TJackListener& operator=(const TJackListener&) = delete;

  // Whether the client runs (and is connected to the source given).
  bool Running() const { return Ok; }
  // Whether a port of that name is there now, and whether two ports are connected.
  bool PortExists(const char* name) const;
  bool Connected(const char* from, const char* to) const;
  // Connects two ports, or `source` to this client's input; true when done or already so, false
  // when a port is missing or its client not active yet.
  bool Connect(const char* from, const char* to) const;
  bool Hear(const char* source) const;
  // Frames received, and frames of them with a sample above -60 dBFS. Any thread.
  int64_t Frames() const { return FrameCount.load(std::memory_order_acquire); }
  int64_t SoundFrames() const { return SoundCount.load(std::memory_order_acquire); }

 private:
  static int OnProcess(uint32_t frames, void* self);

  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  bool Ok = false;
  std::atomic<bool> ServerGone{false};
  std::atomic<int64_t> FrameCount{0};
  std::atomic<int64_t> SoundCount{0};
};

// A client `name` with the MIDI output "out", connected to `destination` when given, whose every
// process cycle writes what `write(buffer, frames, client)` puts into the cycle's cleared
// buffer: a leader or a bad source another program reads. `write` runs on JACK's process thread.
// Main thread, while the server runs.
class TJackMidiSource {
 public:
  using TWrite = std::function<void(void* buffer, uint32_t frames, jack_client_t* client)>;
  TJackMidiSource(const char* name, TWrite write, const char* destination = nullptr);
  ~TJackMidiSource();
  TJackMidiSource(const TJackMidiSource&) = delete;
  TJackMidiSource& operator=(const TJackMidiSource&) = delete;

  // Whether the client runs (and is connected to the destination given).
  bool Good() const { return Ok; }

 private:
  static int OnProcess(uint32_t frames, void* self);

  TWrite Write;
  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  bool Ok = false;
};
