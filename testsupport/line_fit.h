// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The straight line a listener's even grid is judged by: least squares through points such as
// (tick, frame). Tests and benchmarks.

#include <span>
#include <utility>

// y = Base + Slope × x.
struct TFittedLine {
  double Base = 0;
  double Slope = 0;
  double At(double x) const { return Base + Slope * x; }
};

// The least-squares line through `points` (x, y); at least two of them with different x.
inline TFittedLine FitLine(std::span<const std::pair<double, double>> points) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = double(points.size());
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  TFittedLine line;
  line.Slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  line.Base = (sy - line.Slope * sx) / n;
  return line;
}
