// SPDX-License-Identifier: GPL-2.0-or-later
// export_formats: what each sound format of the export tool costs on a long, dense pattern:
// the file's size and the time to encode and save it, beside the render itself. The pattern is
// the board lit in every cell (colours cycling down the rows, every instrument at once) at the
// slowest speed, one pass of 64 ticks of 280 ms and the 2 s tail: 19.9 s of sound. Each format
// is written RUNS times through a safe save into a scratch folder; the median time is printed.
//
//   export_formats [RUNS]     writes per format (5 by default)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/tick_engine.h"
#include "export/sound_export.h"
#include "export/wav_export.h"
#include "model/grid_item.h"
#include "platform/audio/synthesizer.h"
#include "platform/file/posix_file.h"
#include "platform/timer/periodic_timer.h"

namespace {

// CLOCK_MONOTONIC in seconds.
double Now() {
  return double(MonotonicNs()) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  PrepareProcessForSaving();
  TGridItem board(GridColumns, GridRows);
  for (int32_t r = 0; r < GridRows; ++r)
    for (int32_t c = 0; c < GridColumns; ++c) board.Set(r, c, 1 + r % 8);
  const int32_t period = TickPeriodOf(SpeedMax);

  char folder[] = "/tmp/lumigrid-export-formats-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  std::map<int, TWavRender> renders;  // by rate
  std::map<int, double> renderSeconds;
  std::printf("%-5s %8s %12s %9s %12s %12s\n", "", "rate", "bytes", "kbit/s", "encode+save",
              "render");
  for (const TSoundFormat& format : SoundFormats()) {
    if (!renders.contains(format.Rate)) {
      std::string error;
      const double start = Now();
      if (!RenderPattern(board, period, DefaultSoundFont, &renders[format.Rate], &error,
                         format.Rate)) {
        std::fprintf(stderr, "export_formats: %s\n", error.c_str());
        return 1;
      }
      renderSeconds[format.Rate] = Now() - start;
    }
    const TWavRender& render = renders[format.Rate];
    const std::string path = std::string(folder) + "/long." + std::string(format.Name);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const double start = Now();
      TSafeSave file(path);
      std::string error;
      if (!WriteSoundFile(file, path, format, render.Samples, format.DefaultQuality,
                          {"long", "LUMIGRID"}, &error)) {
        std::fprintf(stderr, "export_formats: %s\n", error.c_str());
        return 1;
      }
      times.push_back(Now() - start);
    }
    const double seconds = double(render.Samples.size() / 2) / format.Rate;
    const auto bytes = std::filesystem::file_size(path);
    std::printf("%-5s %8d %12ju %9.0f %10.0f ms %10.0f ms\n", std::string(format.Name).c_str(),
                format.Rate, uintmax_t(bytes), double(bytes) * 8 / seconds / 1000,
                Median(times) * 1000, renderSeconds[format.Rate] * 1000);
  }
  std::printf("sound: %.2f s; encode+save is the median of %d writes, the render one run\n",
              double(renders.begin()->second.Samples.size() / 2) / renders.begin()->first, runs);
  std::filesystem::remove_all(folder);
  return 0;
}
