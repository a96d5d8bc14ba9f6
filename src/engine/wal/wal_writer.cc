#include "engine/wal/wal_writer.h"

#include <algorithm>

#include "engine/wal/format.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace zududor::engine::wal {
namespace {

// Plans the fragments of a record of `size` bytes framed at `block_offset`, and advances the
// offset past them: for each in order, `fragment(padding, length, type)` gets the zeros that
// fill the block's tail before it (a tail too short for a header), its payload length and its
// type. Stops at the first error `fragment` returns.
template <class Fragment>
Status plan_fragments(std::size_t& block_offset, std::size_t size, Fragment&& fragment) {
  bool first = true;
  while (size > 0) {
    std::size_t padding = 0;
    if (const std::size_t leftover = kBlockSize - block_offset; leftover < kHeaderSize) {
      padding = leftover;
      block_offset = 0;
    }
    // With exactly a header's worth of room left, `available` is 0 and an empty first (or
    // middle) fragment fills the block.
    const std::size_t available = kMaxFragmentPayload - block_offset;
    const std::size_t length = std::min(available, size);
    const bool more = size > available;
    const FragmentType type = first ? (more ? FragmentType::First : FragmentType::Full)
                                    : (more ? FragmentType::Middle : FragmentType::Last);
    ZUDUDOR_TRY(fragment(padding, length, type));
    block_offset += kHeaderSize + length;
    size -= length;
    first = false;
  }
  return {};
}

}  // namespace

WalWriter::WalWriter(std::unique_ptr<WalSink> sink, std::uint64_t initial_length)
    : sink_(std::move(sink)), block_offset_(static_cast<std::size_t>(initial_length % kBlockSize)) {}

Status WalWriter::append(std::string_view record) {
  if (failure_) return fail(DBError::io("log writer stopped after a write error: " + failure_->to_string()));
  Status outcome = plan_fragments(
      block_offset_, record.size(), [&](std::size_t padding, std::size_t length, FragmentType type) -> Status {
        static constexpr char kZeros[kHeaderSize] = {};
        if (padding > 0) ZUDUDOR_TRY(sink_->append({kZeros, padding}));
        ZUDUDOR_TRY(emit_fragment(record.substr(0, length), static_cast<std::uint8_t>(type)));
        record.remove_prefix(length);
        return {};
      });
  if (!outcome) failure_ = outcome.error();
  return outcome;
}

std::uint64_t WalWriter::framed_end(std::uint64_t length, std::size_t record_size) {
  std::size_t block_offset = static_cast<std::size_t>(length % kBlockSize);
  (void)plan_fragments(block_offset, record_size,
                       [&](std::size_t padding, std::size_t payload, FragmentType) -> Status {
                         length += padding + kHeaderSize + payload;
                         return {};
                       });
  return length;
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
  return {};
}

}  // namespace zududor::engine::wal
