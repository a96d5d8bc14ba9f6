// ManifestWriter: the open manifest, to which every version edit is appended as one record in
// the block framing of the logs.
//
// The manifest only grows: it is created once with the database and reopened for appending on
// every later open. Appends go through an 8 KiB write buffer. Every public append is made
// durable (written and fdatasync'd) before it returns, because an edit is acted on (files
// deleted, a flush acknowledged) as soon as it is recorded. No lock of its own: recovery uses
// it alone, the version set afterwards under its mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/version/version_edit.h"
#include "engine/wal/wal_file.h"
#include "engine/wal/wal_writer.h"
#include "error/db_error.h"

namespace zududor::engine::version {

class ManifestWriter {
 public:
  static constexpr std::size_t kWriteBufferSize = 8192;

  // Creates a new, empty manifest (and its missing parent directories), replacing any file
  // at `path`. Failures are Io.
  static Result<ManifestWriter> open(const std::filesystem::path& path);

  // Reopens a manifest for appending after its last intact record, which ends at
  // `valid_length` (from the replay). Bytes past it (a record torn by a crash during an
  // append, or zeros the file system left) are cut off first, since the reader would
  // otherwise take them for damage inside the log once records follow them. Failures are Io.
  static Result<ManifestWriter> open_existing(const std::filesystem::path& path, std::uint64_t valid_length);

  // Appends one edit and makes it durable.
  Status add_record(const VersionEdit& edit);

  // Appends one encoded edit to the write buffer only; a batch of appends is made durable with
  // one sync().
  Status append(const VersionEdit& edit) { return writer_->append(encode_version_edit(edit)); }
  // Writes the buffered bytes to the file and waits until they are on disk.
  Status sync() { return file_->sync(); }

  const std::filesystem::path& path() const { return path_; }
  // The manifest's length once the buffered bytes are written.
  std::uint64_t length() const { return file_->length(); }

 private:
  ManifestWriter(std::filesystem::path path, std::unique_ptr<wal::WalFileSink> file);

  std::filesystem::path path_;
  wal::WalFileSink* file_;                 // owned by writer_
  std::unique_ptr<wal::WalWriter> writer_;
};

}  // namespace zududor::engine::version
