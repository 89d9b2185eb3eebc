#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrin::test {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `name` inside the directory and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view contents,
                              bool executable = false) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// How many times `part` occurs in `text`, overlaps included.
int count_of(const std::string& text, const std::string& part);

}  // namespace ombrin::test
