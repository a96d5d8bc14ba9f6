// Helpers that pick parts out of a scrape text.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zududor::metrics::testing {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The blocks of the families named in `names`, in the order they appear in `text`, each from
// its "# HELP" line up to the next "# HELP" line.
inline std::string family_blocks(const std::string& text, const std::vector<std::string>& names) {
  std::string out;
  bool keep = false;
  for (const auto& line : split_lines(text)) {
    if (line.starts_with("# HELP ")) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      keep = std::find(names.begin(), names.end(), name) != names.end();
    }
    if (keep) out += line + "\n";
  }
  return out;
}

// The lines of `text` that contain `needle`, each with its newline.
inline std::string lines_containing(const std::string& text, std::string_view needle) {
  std::string out;
  for (const auto& line : split_lines(text)) {
    if (line.find(needle) != std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace zududor::metrics::testing
