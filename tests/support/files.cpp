/*
 * Text helpers for tests: reading files, counting matches, and taking the broker rules out of the
 * README so that they can be tried as documented.
 */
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
  // The search resumes one character on, not past the match, so "aa" in "aaa" is found at 0 and 1
  // and counts 2.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

const std::string& this_host() {
  // Looked up on the first call and kept for the rest of the process.
  static const std::string name = app::host_name();
  return name;
}

std::string readme_access_rules(const std::string& host) {
  const std::string text = read_text(std::string(OMBRIN_SOURCE_DIR) + "/README.md");
  const std::size_t intro = text.find("in `acl_file`:");
  if (intro == std::string::npos) return {};
  const std::size_t open = text.find("```\n", intro);
  if (open == std::string::npos) return {};
  // The 4 skips the opening fence and its newline; the rules run up to the closing fence.
  std::string rules = text.substr(open + 4, text.find("```", open + 4) - open - 4);
  for (std::size_t at; (at = rules.find("/tower/")) != std::string::npos;) {
    rules.replace(at, 7, "/" + host + "/");
  }
  return rules;
}

}  // namespace ombrin::test
