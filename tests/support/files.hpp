#pragma once

#include <filesystem>
#include <string>

namespace ombrin::test {

// The test tree's fixtures: `<source>/tests/fixtures/<sub>`.
inline std::string fixture(const std::string& sub) {
  return std::string(OMBRIN_SOURCE_DIR) + "/tests/fixtures/" + sub;
}

// The whole of a file, bytes as they are; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// How many times `what` stands in `text`, overlaps counted.
int occurrences(const std::string& text, const std::string& what);

// The broker's access rules that the README gives in `acl_file`, for the host `host`; empty when
// the README has none.
std::string readme_access_rules(const std::string& host);

// This machine's host name, as the service puts it in its topics.
const std::string& this_host();

}  // namespace ombrin::test
