#include "db/file_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace zududor::db {

std::string wal_file_name(std::uint64_t number) { return fmt::format("{:06}.wal", number); }

std::optional<std::uint64_t> parse_numbered_name(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() || !name.ends_with(extension)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - extension.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::uint64_t max_numbered_file(const std::filesystem::path& dir, std::string_view extension) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  std::uint64_t largest = 0;
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (const auto number = parse_numbered_name(it->path().filename().native(), extension)) {
      largest = std::max(largest, *number);
    }
  }
  return largest;
}

}  // namespace zududor::db
