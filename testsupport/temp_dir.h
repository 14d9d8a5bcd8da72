// SPDX-License-Identifier: GPL-2.0-or-later
// A scratch folder per test for GoogleTest tests that put real files on disk, with the whole-file
// reads and writes that set up and check what lands there. Used by tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testsupport/whole_file.h"

// A fresh folder under the system temp folder, removed with everything in it when it goes, for
// tests that are not TTempDirTest fixtures: runs on the same machine at the same time never share
// a file. Empty Dir() when it could not be made. Test thread.
class TScratchFolder {
 public:
  explicit TScratchFolder(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) Folder = tmpl;
  }
  ~TScratchFolder() {
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;

  const std::filesystem::path& Dir() const { return Folder; }
  // Path of `name` inside the folder.
  std::string PathOf(const std::string& name) const { return (Folder / name).string(); }

 private:
  std::filesystem::path Folder;
};

// A fresh folder under the system temp folder for each test, removed with everything in it
// afterwards, even when a test took the owner's rights on it away. Test thread.
class TTempDirTest : public ::testing::Test {
 protected:
  // `prefix` starts the folder's name, so that a folder left behind tells which test made it.
  explicit TTempDirTest(std::string prefix) : Prefix(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    Dir = tmpl;
  }
  void TearDown() override {
    std::filesystem::permissions(Dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::filesystem::remove_all(Dir);
  }

  // Path of `name` inside the test's folder.
  std::string PathOf(const std::string& name) const { return (Dir / name).string(); }

  std::string Prefix;         // start of the folder's name
  std::filesystem::path Dir;  // the test's folder, set by SetUp
};
