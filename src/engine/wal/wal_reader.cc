#include "engine/wal/wal_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/wal/format.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace zududor::engine::wal {
namespace {

// The unit a disk writes whole: a crash keeps a write's sectors from the disk or not, each
// alone.
constexpr std::size_t kSectorSize = 512;

}  // namespace

Result<std::size_t> StringSource::read(char* dst, std::size_t n) {
  const std::size_t count = std::min(n, data_.size() - pos_);
  std::memcpy(dst, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

WalReader::WalReader(std::unique_ptr<WalSource> source)
    : source_(std::move(source)), block_(std::make_unique_for_overwrite<char[]>(kBlockSize)) {}

Status WalReader::read_block() {
  block_start_ = next_block_start_;
  block_len_ = 0;
  block_pos_ = 0;
  while (block_len_ < kBlockSize) {
    auto n = source_->read(block_.get() + block_len_, kBlockSize - block_len_);
    if (!n) return fail(DBError::corruption("read error"));
    if (*n == 0) break;
    block_len_ += *n;
  }
  next_block_start_ = block_start_ + block_len_;
  return {};
}

void WalReader::note_dropped(std::uint64_t offset, std::uint64_t bytes) {
  if (bytes == 0) return;
  if (pending_dropped_ == 0) pending_offset_ = offset;
  pending_dropped_ += bytes;
}

void WalReader::settle_dropped() {
  if (pending_dropped_ == 0) return;
  if (!damage_.first_mid_log_offset) damage_.first_mid_log_offset = pending_offset_;
  ++damage_.mid_log_regions;
  damage_.mid_log_bytes += pending_dropped_;
  pending_dropped_ = 0;
}

void WalReader::note_end() { damage_.torn_tail = pending_dropped_ > 0 || in_fragmented_record_; }

void WalReader::drop_partial_record() {
  if (in_fragmented_record_) note_dropped(scratch_offset_, scratch_.size());
  scratch_.clear();
  in_fragmented_record_ = false;
}

void WalReader::drop_rest_of_block(std::size_t from) {
  drop_partial_record();
  note_dropped(block_start_ + from, block_len_ - from);
  block_pos_ = block_len_;
}

bool WalReader::intact_fragment_at(std::size_t pos) const {
  if (block_len_ - pos < kHeaderSize) return false;
  const char* header = block_.get() + pos;
  const std::size_t length = coding::decode_fixed16(header + 4);
  const auto type = static_cast<std::uint8_t>(header[6]);
  if (type < 1 || type > 4 || length > block_len_ - pos - kHeaderSize) return false;
  return crc32c::extend(crc32c::value(&type, 1), header + kHeaderSize, length) == coding::decode_fixed32(header);
}

void WalReader::note_bad_fragment(std::size_t pos, std::size_t end) {
  for (std::size_t sector = pos / kSectorSize * kSectorSize; sector < end && sector + kSectorSize <= block_len_;
       sector += kSectorSize) {
    const char* bytes = block_.get() + sector;
    if (std::all_of(bytes, bytes + kSectorSize, [](char c) { return c == 0; })) return;
  }
  damage_.last_bad_fragment_offset = block_start_ + pos;
}

bool WalReader::whole_under_damaged_length(std::size_t pos) const {
  const char* header = block_.get() + pos;
  const std::uint32_t stored_crc = coding::decode_fixed32(header);
  const auto type = static_cast<std::uint8_t>(header[6]);
  const char* payload = header + kHeaderSize;
  const std::size_t available = block_len_ - pos - kHeaderSize;
  // Tries every shorter length: the checksum matches one only by a 1-in-2^32 chance unless it
  // is the fragment's true length, and that length must also end where the log ends or where
  // another intact fragment starts.
  std::uint32_t crc = crc32c::value(&type, 1);
  for (std::size_t length = 0;; ++length) {
    if (crc == stored_crc) {
      const std::size_t end = pos + kHeaderSize + length;
      if (end == block_len_ || intact_fragment_at(end)) return true;
    }
    if (length == available) return false;
    crc = crc32c::extend(crc, payload + length, 1);
  }
}

Result<std::optional<std::string>> WalReader::next_record() {
  for (;;) {
    if (block_pos_ >= block_len_) {
      ZUDUDOR_TRY(read_block());
      if (block_len_ == 0) {
        note_end();
        if (in_fragmented_record_) return fail(DBError::corruption("EOF in fragmented record"));
        return std::nullopt;
      }
    }
    const std::size_t remaining = block_len_ - block_pos_;
    if (remaining < kHeaderSize) {
      // A block trailer; in the log's last, short block it is a header cut off by the end.
      if (block_len_ < kBlockSize) note_dropped(block_start_ + block_pos_, remaining);
      block_pos_ = block_len_;
      continue;
    }
    const char* header = block_.get() + block_pos_;
    const std::uint32_t stored_crc = coding::decode_fixed32(header);
    const std::size_t length = coding::decode_fixed16(header + 4);
    const auto type = static_cast<std::uint8_t>(header[6]);
    if (stored_crc == 0 && length == 0 && type == 0) {
      // Zero-filled space. Only count it as lost when something other than zeros follows.
      const char* rest = header + kHeaderSize;
      const char* end = block_.get() + block_len_;
      if (std::find_if(rest, end, [](char c) { return c != 0; }) != end) {
        note_dropped(block_start_ + block_pos_, remaining);
      }
      block_pos_ = block_len_;
      continue;
    }
    const bool known_type = type >= 1 && type <= 4;
    if (!known_type || length > remaining - kHeaderSize) {
      // A fragment that runs past the end of the log was cut short by it, unless the bytes
      // that are there hold it whole under a damaged length field; any other is damaged.
      const bool cut_by_end = known_type && block_len_ < kBlockSize && !whole_under_damaged_length(block_pos_);
      if (!cut_by_end) note_bad_fragment(block_pos_, block_pos_ + kHeaderSize);
      drop_rest_of_block(block_pos_);
      continue;
    }
    const char* payload = header + kHeaderSize;
    if (crc32c::extend(crc32c::value(&type, 1), payload, length) != stored_crc) {
      note_bad_fragment(block_pos_, block_pos_ + kHeaderSize + length);
      drop_rest_of_block(block_pos_);
      continue;
    }
    const std::size_t fragment_pos = block_pos_;
    switch (static_cast<FragmentType>(type)) {
      case FragmentType::Full:
        drop_partial_record();
        settle_dropped();
        block_pos_ += kHeaderSize + length;
        last_record_end_ = block_start_ + block_pos_;
        return std::string(payload, length);
      case FragmentType::First:
        drop_partial_record();
        settle_dropped();
        scratch_.assign(payload, length);
        scratch_offset_ = block_start_ + fragment_pos;
        in_fragmented_record_ = true;
        block_pos_ += kHeaderSize + length;
        break;
      case FragmentType::Middle:
      case FragmentType::Last:
        if (!in_fragmented_record_) {
          // An intact fragment whose record lost its start: that loss lies inside the log.
          drop_rest_of_block(fragment_pos);
          settle_dropped();
          break;
        }
        settle_dropped();
        scratch_.append(payload, length);
        block_pos_ += kHeaderSize + length;
        if (static_cast<FragmentType>(type) == FragmentType::Last) {
          in_fragmented_record_ = false;
          last_record_end_ = block_start_ + block_pos_;
          return std::exchange(scratch_, {});
        }
        break;
    }
  }
}

}  // namespace zududor::engine::wal
