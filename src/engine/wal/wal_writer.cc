#include "engine/wal/wal_writer.h"

#include <algorithm>

#include "engine/wal/format.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace zududor::engine::wal {

WalWriter::WalWriter(std::unique_ptr<WalSink> sink, std::uint64_t initial_length)
    : sink_(std::move(sink)), block_offset_(static_cast<std::size_t>(initial_length % kBlockSize)) {}

Status WalWriter::append(std::string_view record) {
  if (failure_) return fail(DBError::io("log writer stopped after a write error: " + failure_->to_string()));
  bool first = true;
  while (!record.empty()) {
    const std::size_t leftover = kBlockSize - block_offset_;
    if (leftover < kHeaderSize) {
      if (leftover > 0) {
        static constexpr char kZeros[kHeaderSize] = {};
        if (auto s = sink_->append({kZeros, leftover}); !s) {
          failure_ = s.error();
          return s;
        }
      }
      block_offset_ = 0;
    }
    // With exactly a header's worth of room left, `available` is 0 and an empty first (or
    // middle) fragment fills the block.
    const std::size_t available = kMaxFragmentPayload - block_offset_;
    const std::size_t length = std::min(available, record.size());
    const bool more = record.size() > available;
    const FragmentType type = first ? (more ? FragmentType::First : FragmentType::Full)
                                    : (more ? FragmentType::Middle : FragmentType::Last);
    if (auto s = emit_fragment(record.substr(0, length), static_cast<std::uint8_t>(type)); !s) {
      failure_ = s.error();
      return s;
    }
    record.remove_prefix(length);
    first = false;
  }
  return {};
}

Status WalWriter::emit_fragment(std::string_view payload, std::uint8_t type) {
  char header[kHeaderSize];
  const std::uint32_t crc = crc32c::extend(crc32c::value(&type, 1), payload.data(), payload.size());
  coding::encode_fixed32(header, crc);
  header[4] = static_cast<char>(payload.size() & 0xFF);
  header[5] = static_cast<char>(payload.size() >> 8);
  header[6] = static_cast<char>(type);
  ZUDUDOR_TRY(sink_->append({header, kHeaderSize}));
  if (!payload.empty()) ZUDUDOR_TRY(sink_->append(payload));
  block_offset_ += kHeaderSize + payload.size();
  return {};
}

}  // namespace zududor::engine::wal
