// SPDX-License-Identifier: GPL-2.0-or-later
// What a SoundFont load is counted to take: small SoundFont 2 files built by the test show which
// samples count, and the General MIDI SoundFont is loaded for real to show the count covers it.

#include "platform/audio/soundfont_need.h"

#include <fluidsynth.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/synthesizer.h"
#include "testsupport/temp_dir.h"

namespace {

using TBytes = std::vector<uint8_t>;

TBytes& operator+=(TBytes& a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Put16(TBytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(TBytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
TBytes Chunk(const char* id, const TBytes& data) {
  TBytes b(id, id + 4);
  Put32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}
TBytes List(const char* kind, const TBytes& data) {
  TBytes b(kind, kind + 4);
  b.insert(b.end(), data.begin(), data.end());
  return Chunk("LIST", b);
}

// One preset of a test SoundFont: where it sits and how long its one sample is.
struct TPreset {
  uint16_t Bank, Program;
  uint32_t Frames;
};

// Appends `name` as a 20-byte header name and then `fields`, each of `bytes` bytes.
void Record(TBytes& b, const char* name, std::initializer_list<std::pair<uint32_t, int>> fields) {
  if (name != nullptr) {
    TBytes n(20, 0);
    for (int i = 0; name[i] != 0 && i < 20; ++i) n[size_t(i)] = uint8_t(name[i]);
    b.insert(b.end(), n.begin(), n.end());
  }
  for (auto [value, bytes] : fields) {
    if (bytes == 1) b.push_back(uint8_t(value));
    if (bytes == 2) Put16(b, value);
    if (bytes == 4) Put32(b, value);
  }
}

// A SoundFont 2 file with one instrument and one sample per preset; `sm24` adds the 24-bit
// sample chunk.
TBytes SoundFont(const std::vector<TPreset>& presets, bool sm24 = false) {
  TBytes phdr, pbag, pgen, inst, ibag, igen, shdr, smpl;
  uint32_t start = 0;
  for (size_t i = 0; i < presets.size(); ++i) {
    const TPreset& p = presets[i];
    const uint32_t at = uint32_t(i);
    Record(phdr, "preset", {{p.Program, 2}, {p.Bank, 2}, {at, 2}, {0, 4}, {0, 4}, {0, 4}});
    Record(pbag, nullptr, {{at, 2}, {0, 2}});
    Record(pgen, nullptr, {{41, 2}, {at, 2}});  // the zone plays instrument i
    Record(inst, "instrument", {{at, 2}});
    Record(ibag, nullptr, {{at, 2}, {0, 2}});
    Record(igen, nullptr, {{53, 2}, {at, 2}});  // the zone plays sample i
    Record(shdr, "sample",
           {{start, 4},
            {start + p.Frames, 4},
            {start, 4},
            {start + p.Frames, 4},
            {44100, 4},
            {60, 1},
            {0, 1},
            {0, 2},
            {1, 2}});
    smpl.resize(smpl.size() + 2 * (p.Frames + 46));
    start += p.Frames + 46;
  }
  const uint32_t n = uint32_t(presets.size());
  Record(phdr, "EOP", {{0, 2}, {0, 2}, {n, 2}, {0, 4}, {0, 4}, {0, 4}});
  Record(pbag, nullptr, {{n, 2}, {0, 2}});
  Record(pgen, nullptr, {{0, 4}});
  Record(inst, "EOI", {{n, 2}});
  Record(ibag, nullptr, {{n, 2}, {0, 2}});
  Record(igen, nullptr, {{0, 4}});
  Record(shdr, "EOS", {{0, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 2}});
  const TBytes mods(10, 0);
  TBytes sdta = Chunk("smpl", smpl), pdta;
  if (sm24) sdta += Chunk("sm24", TBytes(smpl.size() / 2, 0));
  const std::pair<const char*, const TBytes*> lists[] = {
      {"phdr", &phdr}, {"pbag", &pbag}, {"pmod", &mods}, {"pgen", &pgen}, {"inst", &inst},
      {"ibag", &ibag}, {"imod", &mods}, {"igen", &igen}, {"shdr", &shdr}};
  for (auto [id, data] : lists) pdta += Chunk(id, *data);
  TBytes body = {'s', 'f', 'b', 'k'};
  body += List("INFO", Chunk("ifil", {2, 0, 1, 0}));
  body += List("sdta", sdta);
  body += List("pdta", pdta);
  return Chunk("RIFF", body);
}

class SoundFontNeed : public TTempDirTest {
 protected:
  SoundFontNeed() : TTempDirTest("lumigrid-sf2") {}
  // Writes `bytes` as a file of the test's and returns its count.
  int64_t NeedOf(const TBytes& bytes) {
    const std::string path = PathOf("font.sf2");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return SoundFontLoadBytes(path);
  }
};

TEST_F(SoundFontNeed, CountsTheSamplesEveryChannelStartsWith) {
  const int64_t base = NeedOf(SoundFont({{0, 0, 1000}, {128, 0, 1000}, {0, 5, 1000}}));
  ASSERT_GT(base, 0);
  struct TCase {
    const char* What;
    std::vector<TPreset> Presets;
    bool Sm24;
    int64_t More;  // bytes beyond `base`
  } cases[] = {
      {"the first melodic preset's sample grows",
       {{0, 0, 501000}, {128, 0, 1000}, {0, 5, 1000}},
       false,
       2 * 500000},
      {"the first drum kit's sample grows",
       {{0, 0, 1000}, {128, 0, 301000}, {0, 5, 1000}},
       false,
       2 * 300000},
      {"another preset's sample grows: loaded only when chosen",
       {{0, 0, 1000}, {128, 0, 1000}, {0, 5, 901000}},
       false,
       0},
      {"24-bit samples: a third byte a frame",
       {{0, 0, 1000}, {128, 0, 1000}, {0, 5, 1000}},
       true,
       1000 + 1000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(NeedOf(SoundFont(c.Presets, c.Sm24)), base + c.More);
  }
}

TEST_F(SoundFontNeed, AFileThatIsNoSoundFontCountsWhole) {
  TBytes font = SoundFont({{0, 0, 100000}});
  const int64_t whole = NeedOf(font);
  const TBytes cut(font.begin(), font.begin() + int64_t(font.size()) - 30);
  const TBytes junk = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
  TBytes huge = font;
  huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;  // a RIFF chunk claiming 4 GB
  for (const TBytes& bytes : {cut, junk}) {
    const int64_t need = NeedOf(bytes);
    EXPECT_GE(need, int64_t(bytes.size()));
    EXPECT_LT(need, whole + (16 << 20));
  }
  EXPECT_GT(NeedOf(huge), 0);
  EXPECT_EQ(SoundFontLoadBytes(PathOf("missing.sf2")), -1);
}

// The General MIDI SoundFont loaded as the program loads it, its ten instruments chosen and a
// note played on each, in a child so that the measure is the load's alone.
TEST_F(SoundFontNeed, CoversWhatTheGeneralMidiSoundFontTakes) {
  if (::access(DefaultSoundFont, R_OK) != 0) GTEST_SKIP() << "no SoundFont";
  const int64_t need = SoundFontLoadBytes(DefaultSoundFont);
  const std::string report = PathOf("vm");
  const pid_t child = ::fork();
  if (child == 0) {
    const auto field = [](const char* name) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0)
          return std::stoll(line.substr(std::string(name).size())) * 1024;
      return -1LL;
    };
    std::string error;
    auto synth = TSynth::NewWithoutSoundFont(TSynthClock::Virtual, DefaultSoundFont, 0, &error);
    if (synth == nullptr) ::_exit(2);
    const long long before = field("VmSize:");
    synth = TSynth::New(TSynthClock::Virtual, DefaultSoundFont, 0, &error);
    const uint8_t programs[][2] = {{0xC0, 35},  {0xC1, 3},   {0xC2, 18},  {0xC3, 28}, {0xC4, 55},
                                   {0xC5, 104}, {0xC6, 115}, {0xC7, 107}, {0xC8, 56}, {0xCA, 104}};
    std::vector<float> left(4096), right(4096);
    for (const auto& p : programs) {
      synth->Send(p, 2, DueNow);
      const uint8_t on[3] = {uint8_t(0x90 | (p[0] & 15)), 60, 100};
      synth->Send(on, 3, DueNow);
    }
    synth->Render(left.data(), right.data(), 4096);
    std::ofstream(report) << field("VmPeak:") - before;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int64_t taken = 0;
  std::ifstream(report) >> taken;
  // The load alone must fit in the count; the instruments chosen after it in the quarter more
  // the synthesizer keeps; and the count must not be so large that it turns away a load that fits
  // twice over.
  EXPECT_GT(need * 5 / 4, taken);
  EXPECT_LT(need, 2 * taken);
}

}  // namespace
