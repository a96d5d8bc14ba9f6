/*
 * Encodes and checks the graph SST footer, writes number lists as deltas and packs entries into
 * checksummed pages. PageBuilder gathers entries in pending_, and seal() turns them into one full
 * page in pages_. add() seals when the next entry may not fit, and finish() seals the rest and
 * moves the pages out, so it must come last. The footer's encode() and decode() share a fixed byte
 * layout, so a change to a field's width or order must be made in both.
 */
#include "engine/sst/graph_sst/format.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/crc32.h"

namespace zududor::engine::sst::graph_sst {

namespace {

constexpr std::size_t kFooterCrcOffset = 124;

}  // namespace

std::string graph_sst_file_name(std::uint64_t number) { return fmt::format("{:06}.gsst", number); }

std::string GraphSstFooter::encode() const {
  std::string out;
  out.reserve(kGraphSstFooterSize);
  coding::put_fixed64(out, kGraphSstMagic);
  coding::put_fixed32(out, kGraphSstFormatVersion);
  coding::put_fixed64(out, node_count);
  coding::put_fixed64(out, edge_count);
  coding::put_fixed32(out, dim);
  coding::put_fixed16(out, m_max0);
  out.push_back(static_cast<char>(metric));
  out.push_back(static_cast<char>(flags));
  for (const ZoneHandle& handle : zones) {
    coding::put_fixed64(out, handle.offset);
    coding::put_fixed64(out, handle.size);
  }
  coding::put_fixed64(out, smallest_segment_start);
  // The CRC argument is computed before its own four bytes are appended, so it covers the 124
  // bytes written so far.
  coding::put_fixed32(out, crc32::value(out));
  assert(out.size() == kGraphSstFooterSize);
  return out;
}

Result<GraphSstFooter> GraphSstFooter::decode(std::string_view file) {
  if (file.size() < kGraphSstFooterSize) return fail(DBError::corruption("graph SST shorter than its footer"));
  const std::string_view bytes = file.substr(file.size() - kGraphSstFooterSize);
  const char* p = bytes.data();
  if (coding::decode_fixed64(p) != kGraphSstMagic) return fail(DBError::corruption("bad graph SST magic"));
  if (coding::decode_fixed32(p + 8) != kGraphSstFormatVersion) {
    return fail(DBError::corruption("unsupported graph SST version"));
  }
  if (coding::decode_fixed32(p + kFooterCrcOffset) != crc32::value(bytes.substr(0, kFooterCrcOffset))) {
    return fail(DBError::corruption("graph SST footer checksum mismatch"));
  }
  GraphSstFooter footer;
  footer.node_count = coding::decode_fixed64(p + 12);
  footer.edge_count = coding::decode_fixed64(p + 20);
  footer.dim = coding::decode_fixed32(p + 28);
  footer.m_max0 = coding::decode_fixed16(p + 32);
  footer.metric = static_cast<std::uint8_t>(p[34]);
  footer.flags = static_cast<std::uint8_t>(p[35]);
  const std::uint64_t body_size = file.size() - kGraphSstFooterSize;
  for (std::size_t i = 0; i < footer.zones.size(); ++i) {
    ZoneHandle& handle = footer.zones[i];
    handle.offset = coding::decode_fixed64(p + 36 + 16 * i);
    handle.size = coding::decode_fixed64(p + 44 + 16 * i);
    // Comparing with the remaining space avoids overflow: in a body of 1000 bytes, offset 900 with
    // size 200 fails because 200 > 100.
    if (handle.offset > body_size || handle.size > body_size - handle.offset) {
      return fail(DBError::corruption("graph SST zone outside the file"));
    }
  }
  footer.smallest_segment_start = coding::decode_fixed64(p + 116);
  return footer;
}

void encode_delta_varint(std::span<const std::uint64_t> values, std::string& dst) {
  std::uint64_t previous = 0;
  for (const std::uint64_t value : values) {
    // The list 5, 8, 20 is stored as 5, 3, 12. A descending pair wraps to a large difference that
    // wrapping addition undoes.
    coding::put_varint64(dst, value - previous);
    previous = value;
  }
}

std::uint32_t PageBuilder::add(std::uint64_t node_id, std::string_view entry, std::size_t room) {
  assert(entry.size() <= room && room <= kPageDataSize);
  // With 4000 bytes pending, a room of 100 passes 4080 and starts a new page, even if the entry
  // itself is shorter.
  if (!pending_.empty() && pending_.size() + room > kPageDataSize) seal();
  pending_smallest_id_ = std::min(pending_smallest_id_, node_id);
  pending_.append(entry);
  ++pending_count_;
  // Only sealed pages are in pages_, so their count is the index of the pending page.
  return static_cast<std::uint32_t>(pages_.size() / kPageSize);
}

std::string PageBuilder::finish() {
  if (!pending_.empty()) seal();
  return std::move(pages_);
}

void PageBuilder::seal() {
  const std::size_t start = pages_.size();
  pages_.append(pending_);
  pages_.resize(start + kPageSize, '\0');
  // The pointer is taken after the resize, which may move the buffer.
  char* page = pages_.data() + start;
  const std::uint16_t count = pending_count_;
  std::memcpy(page + kPageCountOffset, &count, sizeof count);
  coding::encode_fixed64(page + kPageSmallestIdOffset, pending_smallest_id_);
  // This comes last because the checksum covers the count and smallest id just stored.
  coding::encode_fixed32(page + kPageCrcOffset, crc32::value(std::string_view(page, kPageCrcOffset)));
  pending_.clear();
  pending_count_ = 0;
  pending_smallest_id_ = UINT64_MAX;
}

}  // namespace zududor::engine::sst::graph_sst
