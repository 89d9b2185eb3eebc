#include "tests/support/files.hpp"

#include <fstream>
#include <iterator>

#include "app/startup.hpp"

namespace ombrin::test {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

const std::string& this_host() {
  static const std::string name = app::host_name();
  return name;
}

}  // namespace ombrin::test
