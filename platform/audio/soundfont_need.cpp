// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/soundfont_need.h"

#include <array>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <vector>

namespace {

// What FluidSynth 2.3 allocates per item of a SoundFont's headers, measured on the General MIDI
// SoundFont with a tenth to spare (docs/sound.md): a zone keeps a full generator table, a
// preset, instrument or sample header a few hundred bytes. The fixed part is the loader's own
// working memory.
constexpr int64_t BytesPerZone = 2560;
constexpr int64_t BytesPerHeader = 512;
constexpr int64_t FixedBytes = 2 << 20;
// A header chunk larger than this is no SoundFont's: 65 536 records of the largest kind.
constexpr uint64_t MaxHeaderChunk = 65536 * 46;

// Generator numbers that lead from a zone to what it plays.
constexpr uint16_t GenInstrument = 41;
constexpr uint16_t GenSampleId = 53;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

// The header chunks of a SoundFont 2 file ("pdta"), each as raw records, and the sample data's
// facts; Ok false when the file is not laid out as one.
struct THydra {
  bool Ok = false;
  bool Has24Bit = false;  // an "sm24" chunk: a third byte per sample frame
  std::vector<uint8_t> Phdr, Pbag, Pgen, Inst, Ibag, Igen, Shdr;
};

// Reads the chunk headers of `in` between `begin` and `end`, calling `each(id, offset, size)`
// for each; false when a chunk runs past `end`.
template <typename F>
bool ForEachChunk(std::ifstream& in, uint64_t begin, uint64_t end, F each) {
  for (uint64_t at = begin; at + 8 <= end;) {
    uint8_t head[8];
    in.seekg(std::streamoff(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
    const uint64_t size = Le32(head + 4);
    if (at + 8 + size > end) return false;
    if (!each(std::string(reinterpret_cast<char*>(head), 4), at + 8, size)) return false;
    at += 8 + size + (size & 1);
  }
  return true;
}

THydra ReadHydra(std::ifstream& in, uint64_t fileSize) {
  THydra h;
  uint8_t riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "sfbk", 4) != 0)
    return h;
  const uint64_t end = std::min<uint64_t>(fileSize, 8 + uint64_t(Le32(riff + 4)));
  bool pdta = false;
  const bool ok = ForEachChunk(in, 12, end, [&](const std::string& id, uint64_t at, uint64_t size) {
    if (id != "LIST" || size < 4) return true;
    char kind[4];
    in.seekg(std::streamoff(at));
    if (!in.read(kind, 4)) return false;
    return ForEachChunk(
        in, at + 4, at + size, [&](const std::string& sub, uint64_t subAt, uint64_t subSize) {
          if (std::memcmp(kind, "sdta", 4) == 0 && sub == "sm24") h.Has24Bit = true;
          if (std::memcmp(kind, "pdta", 4) != 0) return true;
          pdta = true;
          std::vector<uint8_t>* into = sub == "phdr"   ? &h.Phdr
                                       : sub == "pbag" ? &h.Pbag
                                       : sub == "pgen" ? &h.Pgen
                                       : sub == "inst" ? &h.Inst
                                       : sub == "ibag" ? &h.Ibag
                                       : sub == "igen" ? &h.Igen
                                       : sub == "shdr" ? &h.Shdr
                                                       : nullptr;
          if (into == nullptr) return true;
          if (subSize > MaxHeaderChunk) return false;
          into->resize(subSize);
          in.seekg(std::streamoff(subAt));
          return bool(in.read(reinterpret_cast<char*>(into->data()), std::streamsize(subSize)));
        });
  });
  h.Ok = ok && pdta;
  return h;
}

// Record counts of each header list (each ends with a terminal record, not counted).
struct TCounts {
  size_t Presets, Pbags, Pgens, Insts, Ibags, Igens, Samples;
};

TCounts CountsOf(const THydra& h) {
  auto n = [](const std::vector<uint8_t>& v, size_t size) { return v.size() / size; };
  return {n(h.Phdr, 38), n(h.Pbag, 4), n(h.Pgen, 4), n(h.Inst, 22),
          n(h.Ibag, 4),  n(h.Igen, 4), n(h.Shdr, 46)};
}

// Adds to `samples` the samples of preset `program` in `bank`. Indices out of range (a damaged
// file) are skipped: FluidSynth refuses such a file or plays nothing there.
void AddSamplesOf(const THydra& h, const TCounts& c, uint16_t bank, uint16_t program,
                  std::set<uint32_t>& samples) {
  for (size_t p = 0; p + 1 < c.Presets; ++p) {
    const uint8_t* ph = &h.Phdr[p * 38];
    if (Le16(ph + 20) != program || Le16(ph + 22) != bank) continue;
    const size_t bagEnd = std::min<size_t>(Le16(ph + 38 + 24), c.Pbags - 1);
    for (size_t b = Le16(ph + 24); b < bagEnd; ++b) {
      const size_t genEnd = std::min<size_t>(Le16(&h.Pbag[(b + 1) * 4]), c.Pgens);
      for (size_t g = Le16(&h.Pbag[b * 4]); g < genEnd; ++g) {
        if (Le16(&h.Pgen[g * 4]) != GenInstrument) continue;
        const size_t inst = Le16(&h.Pgen[g * 4 + 2]);
        if (inst + 1 >= c.Insts) continue;
        const size_t ibagEnd = std::min<size_t>(Le16(&h.Inst[(inst + 1) * 22 + 20]), c.Ibags - 1);
        for (size_t ib = Le16(&h.Inst[inst * 22 + 20]); ib < ibagEnd; ++ib) {
          const size_t igenEnd = std::min<size_t>(Le16(&h.Ibag[(ib + 1) * 4]), c.Igens);
          for (size_t ig = Le16(&h.Ibag[ib * 4]); ig < igenEnd; ++ig)
            if (Le16(&h.Igen[ig * 4]) == GenSampleId) samples.insert(Le16(&h.Igen[ig * 4 + 2]));
        }
      }
    }
  }
}

}  // namespace

int64_t SoundFontLoadBytes(const std::string& path) try {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return -1;
  const std::streamoff size = in.tellg();
  if (size < 0) return -1;
  in.seekg(0);
  const THydra h = ReadHydra(in, uint64_t(size));
  const TCounts c = CountsOf(h);
  if (!h.Ok || c.Presets < 2 || c.Pbags < 1 || c.Insts < 1 || c.Ibags < 1 || c.Samples < 1)
    return FixedBytes + int64_t(size);
  // FluidSynth starts the melodic channels on bank 0, program 0 and the drum channel on bank
  // 128, program 0, and loads their samples as the SoundFont comes in.
  std::set<uint32_t> samples;
  AddSamplesOf(h, c, 0, 0, samples);
  AddSamplesOf(h, c, 128, 0, samples);
  const int64_t bytesPerFrame = h.Has24Bit ? 3 : 2;
  int64_t sampleBytes = 0;
  for (uint32_t s : samples) {
    if (s + 1 >= c.Samples) continue;
    const uint8_t* sh = &h.Shdr[s * 46];
    const uint32_t start = Le32(sh + 20), end = Le32(sh + 24);
    if (end > start) sampleBytes += int64_t(end - start) * bytesPerFrame;
  }
  const int64_t zones = int64_t(c.Pbags + c.Ibags);
  const int64_t headers = int64_t(c.Presets + c.Insts + c.Samples);
  return FixedBytes + zones * BytesPerZone + headers * BytesPerHeader + sampleBytes;
} catch (const std::bad_alloc&) {
  // Not even the headers fit: neither will the load.
  return INT64_MAX / 2;
}
