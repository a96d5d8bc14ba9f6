// FileManager: deletes the SST files of one database by number.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error/db_error.h"

namespace zududor::db {

class FileManager {
 public:
  explicit FileManager(std::filesystem::path sst_dir) : sst_dir_(std::move(sst_dir)) {}

  // Deletes "{sst_dir}/{number:06}.sst". A file that is already gone counts as deleted (a
  // warning is logged); a failed removal is Io.
  Status delete_sst(std::uint64_t number) const;

  const std::filesystem::path& sst_dir() const { return sst_dir_; }

 private:
  std::filesystem::path sst_dir_;
};

}  // namespace zududor::db
