// WalReader returns the records of a block-framed log (format.h) in order, from its start.
//
// Damaged data is skipped, never returned: a fragment with a bad checksum, an unknown type or
// a length running past its block costs the rest of that block and any record under
// assembly; reading resumes at the next block. A fragment that runs past the end of the log is
// a torn end, unless its checksum shows that it is whole in the file under a damaged length
// field (then it is damage like any other). Zero-filled space and block trailers are
// skipped silently. next_record fails only when the source fails ("read error") or when the
// log ends inside a record whose first fragment was read ("EOF in fragmented record").
//
// So that callers can tell a torn end of the log (a crash during the last append: the end of
// the log, not a reason to refuse it) from damage inside the log (to be reported), the reader
// also keeps a WalDamage account of what it dropped. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::wal {

// Where the log's bytes come from, read from the start.
class WalSource {
 public:
  virtual ~WalSource() = default;
  // Reads up to `n` bytes into `dst`; 0 means the end of the log.
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
};

// A log held in memory.
class StringSource final : public WalSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* dst, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// What the reader dropped. Dropped bytes followed by an intact fragment are damage inside the
// log; dropped bytes (or an unfinished record) with nothing intact after them are a torn end.
struct WalDamage {
  std::uint64_t mid_log_regions = 0;  // separate damaged stretches inside the log
  std::uint64_t mid_log_bytes = 0;    // bytes lost in them, including records dropped whole
  std::optional<std::uint64_t> first_mid_log_offset;  // file offset where the first one starts
  // Known once next_record has returned nothing or "EOF in fragmented record": the log ended
  // in dropped bytes or inside a record.
  bool torn_tail = false;
  // File offset of the last fragment that was whole in the file yet damaged (a bad checksum,
  // an unknown type, a length past its block), as opposed to one torn by a crash. A crash
  // during an append cuts the log short, or, in space allocated ahead, leaves zeros where
  // sectors of the write did not reach the disk; it does not garble a fragment otherwise. So a
  // fragment cut by the end of the log, or one that covers an aligned 512-byte sector of zeros,
  // is not counted, and one after the last record tells damage at the end of a log from a
  // torn end.
  std::optional<std::uint64_t> last_bad_fragment_offset;
};

class WalReader {
 public:
  explicit WalReader(std::unique_ptr<WalSource> source);

  // The next complete record; std::nullopt when the log is exhausted.
  Result<std::optional<std::string>> next_record();

  const WalDamage& damage() const { return damage_; }
  // The file offset just past the last complete record returned (0 before the first): a
  // log cut back to this length holds exactly the records read so far, so an appender can
  // drop a torn end before it writes after it.
  std::uint64_t end_of_last_record() const { return last_record_end_; }

 private:
  Status read_block();
  // Drops the rest of the current block from `from` (an index into the block) and any record
  // under assembly.
  void drop_rest_of_block(std::size_t from);
  void drop_partial_record();
  void note_dropped(std::uint64_t offset, std::uint64_t bytes);
  // An intact fragment follows whatever was dropped before it: that was damage inside the log.
  void settle_dropped();
  void note_end();
  // Whether a whole, checksum-valid fragment starts at `pos` of the current block.
  bool intact_fragment_at(std::size_t pos) const;
  // Notes the bad fragment at `pos` of the current block, whose bytes run to `end`, as damage
  // unless a crash can have torn it: unless one of the sectors it covers holds only zeros.
  void note_bad_fragment(std::size_t pos, std::size_t end);
  // Whether the fragment at `pos`, whose length field runs past the end of the log, is in fact
  // whole in the file under a damaged length field: one damaged bit there must not pass for a
  // record torn by a crash, which would quietly end the log before the records that follow.
  bool whole_under_damaged_length(std::size_t pos) const;

  std::unique_ptr<WalSource> source_;
  std::unique_ptr<char[]> block_;
  std::size_t block_len_ = 0;
  std::size_t block_pos_ = 0;
  std::uint64_t block_start_ = 0;  // file offset of the current block
  std::uint64_t next_block_start_ = 0;
  std::string scratch_;
  std::uint64_t scratch_offset_ = 0;  // file offset of the first fragment under assembly
  bool in_fragmented_record_ = false;

  WalDamage damage_;
  std::uint64_t last_record_end_ = 0;
  std::uint64_t pending_dropped_ = 0;  // dropped since the last intact fragment
  std::uint64_t pending_offset_ = 0;
};

}  // namespace zududor::engine::wal
