/*
 * Builds file records and derives their names on demand from the number and key bounds.
 */
#include "engine/version/file_meta.h"

#include <fmt/format.h>

#include "engine/sst/graph_sst/format.h"

namespace zududor::engine::version {

std::string sst_file_name(std::uint64_t number) { return fmt::format("{:06}.sst", number); }

std::string FileMetaData::file_name() const {
  return is_graph_sst() ? sst::graph_sst::graph_sst_file_name(number_) : sst_file_name(number_);
}

// The flag is allocated here and shared only with copies of this object; a second record
// constructed for the same number gets its own flag and does not see this one's compaction.
FileMetaData::FileMetaData(std::uint64_t number, std::uint64_t file_size, std::uint64_t num_entries,
                           std::string smallest, std::string largest)
    : number_(number),
      file_size_(file_size),
      num_entries_(num_entries),
      smallest_(std::move(smallest)),
      largest_(std::move(largest)),
      being_compacted_(std::make_shared<std::atomic<bool>>(false)) {}

}  // namespace zududor::engine::version
