/*
 * Writes and reads the small text file that points at the manifest. The write puts in one fixed
 * name, while the read returns whatever text it finds without comparing it to that name.
 */
#include "engine/version/current.h"

#include <fmt/format.h>

#include "util/file_util.h"
#include "util/text.h"

namespace zududor::engine::version {

Status write_current(const std::filesystem::path& db_dir) {
  return util::atomic_replace(db_dir / kCurrentFileName, fmt::format("{}\n", kManifestFileName),
                              db_dir / "CURRENT.tmp");
}

std::optional<std::string> read_current(const std::filesystem::path& db_dir) {
  auto content = util::read_file(db_dir / kCurrentFileName);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  std::string_view name = *content;
  while (name.ends_with('\n')) name.remove_suffix(1);
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const std::size_t first = name.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-blank character exists here, so find_last_not_of cannot miss: " MANIFEST-000001\r\n"
  // yields "MANIFEST-000001".
  name = name.substr(first, name.find_last_not_of(kBlanks) - first + 1);
  return std::string(name);
}

}  // namespace zududor::engine::version
