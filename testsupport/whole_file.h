// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Whole-file reads and writes for tests that set up and check real files. Test thread.

#include <cstdint>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// The whole content of the file at `path` as bytes (`TBytes`: a vector or a string); empty when
// it cannot be read.
template <typename TBytes = std::vector<uint8_t>>
TBytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};  // a folder opens, and its first read throws
  }
}

// Makes `bytes` the whole content of the file at `path`, creating or replacing it; false when
// the file system refuses them.
inline bool WriteWholeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  return bool(out);
}

inline bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return WriteWholeFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
