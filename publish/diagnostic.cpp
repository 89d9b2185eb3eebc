#include "publish/diagnostic.hpp"

#include <cstdio>

#include "config/utf8.hpp"

namespace ombrin::publish {

void say(std::string_view line) {
  // printable() leaves printable text as it is, so a part made printable before passes unchanged.
  const std::string shown = printable(line);
  std::fprintf(stderr, "ombrin: %.*s\n", static_cast<int>(shown.size()), shown.data());
}

void say_on_change(FaultLog& faults, std::string_view subject, const std::string& fault) {
  auto it = faults.find(subject);
  const std::string before = it == faults.end() ? std::string() : it->second;
  if (fault == before) return;
  say(std::string(subject) + ": " + (fault.empty() ? std::string("working again") : fault));
  if (it == faults.end()) {
    faults.emplace(std::string(subject), fault);
  } else {
    it->second = fault;
  }
}

std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto cp = config::next_code_point(text, i);
    // C0 and C1 controls, DEL, and what is not UTF-8.
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) {
      for (std::size_t k = at; k < i; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
      }
      continue;
    }
    out.append(text, at, i - at);
  }
  return out;
}

}  // namespace ombrin::publish
