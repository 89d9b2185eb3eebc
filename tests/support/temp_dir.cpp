/*
 * Gives tests a scratch directory that lives as long as its object, and small helpers to write,
 * read and search text.
 */
#include "tests/support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrin::test {

TempDir::TempDir() {
  std::string pattern = "/tmp/ombrin-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view contents,
                                     bool executable) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  {
    // The inner scope closes the file, so its contents are flushed before anyone reads or executes
    // it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  if (executable) ::chmod(file.c_str(), 0755);
  return file;
}

// A file that cannot be opened reads as an empty string, which child_count() relies on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  // Stepping by one character finds overlaps: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace ombrin::test
