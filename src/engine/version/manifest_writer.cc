/*
 * Carries edits from memory to the manifest on disk. One of two openers produces a file sink, the
 * constructor hands it to a log writer, and each edit then passes from the encoder through that
 * writer into the sink. Reopening first cuts the file to the caller's valid length, so that the
 * writer continues exactly where the last intact record ended. Errors from the file system and
 * from the sink go back to the caller, and no writer is returned in that case.
 */
#include "engine/version/manifest_writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::version {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::version::manifest_writer";

// Serves the debug line in add_record: new files 12 and 15 give "12,15", no new files give an
// empty string.
std::string numbers_of_new(const VersionEdit& edit) {
  std::vector<std::uint64_t> numbers;
  for (const NewFileEntry& f : edit.new_files) numbers.push_back(f.meta->number());
  return fmt::format("{}", fmt::join(numbers, ","));
}

std::string numbers_of_deleted(const VersionEdit& edit) {
  std::vector<std::uint64_t> numbers;
  for (const DeletedFileEntry& f : edit.deleted_files) numbers.push_back(f.number);
  return fmt::format("{}", fmt::join(numbers, ","));
}

std::string debug_counter(const std::optional<std::uint64_t>& value) {
  return text::debug_option(value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
}

}  // namespace

// The raw pointer is taken while the parameter still owns the sink. Moving the sink into the
// writer changes its owner but not its address, so file_ stays valid for as long as writer_ lives.
ManifestWriter::ManifestWriter(std::filesystem::path path, std::unique_ptr<wal::WalFileSink> file)
    : path_(std::move(path)), file_(file.get()) {
  // The writer needs its starting offset to place the next record within the block framing. It is
  // read here because `file` is null after the move.
  const std::uint64_t length = file->length();
  writer_ = std::make_unique<wal::WalWriter>(std::move(file), length);
}

Result<ManifestWriter> ManifestWriter::open(const std::filesystem::path& path) {
  // A bare file name has no parent path, so there is no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(DBError::io(ec));
  }
  LOG_INFO("[MANIFEST] creating new manifest {}", text::debug_path(path));
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, wal::WalFileSink::create(path, kWriteBufferSize));
  return ManifestWriter(path, std::move(file));
}

Result<ManifestWriter> ManifestWriter::open_existing(const std::filesystem::path& path, std::uint64_t valid_length) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(DBError::io(ec));
  // With 5000 bytes on disk and a valid_length of 4096, 904 bytes go. A file that is not longer is
  // left alone, since resize_file would pad a shorter one with zeros.
  const bool cut = size > valid_length;
  if (cut) {
    LOG_WARN("[MANIFEST] cutting {} bytes of torn tail from {} at offset {}", size - valid_length,
             text::debug_path(path), valid_length);
    std::filesystem::resize_file(path, valid_length, ec);
    if (ec) return fail(DBError::io(ec));
  }
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, wal::WalFileSink::open_for_append(path, kWriteBufferSize));
  // fdatasync also makes the new, shorter length durable.
  if (cut) ZUDUDOR_TRY(file->sync());
  LOG_INFO("[MANIFEST] opened existing {} for append at offset {}", text::debug_path(path), file->length());
  return ManifestWriter(path, std::move(file));
}

Status ManifestWriter::add_record(const VersionEdit& edit) {
  LOG_DEBUG("[MANIFEST] write cf={} add_files={} del_files={} next_file={} last_seq={} min_log={}", edit.cf_id,
            numbers_of_new(edit), numbers_of_deleted(edit), debug_counter(edit.next_file),
            debug_counter(edit.last_seq), debug_counter(edit.min_log));
  // A failed append returns its error without syncing; success is reported only after both steps.
  ZUDUDOR_TRY(append(edit));
  return sync();
}

}  // namespace zududor::engine::version
