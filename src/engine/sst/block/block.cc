/*
 * Builds a block of entries in which a key stores only the bytes that differ from the key before
 * it. At each restart point the key is stored whole, and finish() appends the restart offsets and
 * their count. Call add() for each entry, then finish() once, then reset() before the next block.
 */
#include "engine/sst/block/block.h"

#include <algorithm>

#include "util/coding.h"

namespace zududor::engine::sst::block {

namespace {

constexpr std::size_t kInitialBufferCapacity = 17408;  // a 16 KiB block rarely reallocates
constexpr std::size_t kInitialKeyCapacity = 64;

// Seven bits per byte, lowest first, the high bit meaning more follow: 300 becomes 0xAC 0x02.
char* encode_varint32(char* p, std::uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

}  // namespace

BlockBuilder::BlockBuilder(std::uint32_t restart_interval) : restart_interval_(std::max<std::uint32_t>(restart_interval, 1)) {
  buffer_.reserve(kInitialBufferCapacity);
  last_key_.reserve(kInitialKeyCapacity);
  restarts_.push_back(0);
}

void BlockBuilder::add(std::string_view key, std::string_view value) {
  std::size_t shared = 0;
  // With an interval of 2 the third entry starts a new restart point, and shared stays 0.
  if (counter_ >= restart_interval_) {
    restarts_.push_back(static_cast<std::uint32_t>(buffer_.size()));
    counter_ = 0;
  } else {
    // After "apple", the key "apply" shares 4 bytes and stores only "y".
    const std::size_t limit = std::min(last_key_.size(), key.size());
    while (shared < limit && last_key_[shared] == key[shared]) ++shared;
  }
  const std::size_t non_shared = key.size() - shared;

  // Lengths are written as 32-bit varints: entries of 4 GiB or more cannot be read back.
  char header[30];
  char* p = encode_varint32(header, static_cast<std::uint32_t>(shared));
  p = encode_varint32(p, static_cast<std::uint32_t>(non_shared));
  p = encode_varint32(p, static_cast<std::uint32_t>(value.size()));
  buffer_.append(header, static_cast<std::size_t>(p - header));
  buffer_.append(key.substr(shared));
  buffer_.append(value);

  last_key_.resize(shared);
  last_key_.append(key.substr(shared));
  ++counter_;
  ++num_entries_;
}

// The returned view points into buffer_, so it holds only until the builder is changed or
// destroyed.
std::string_view BlockBuilder::finish() {
  for (const std::uint32_t restart : restarts_) coding::put_fixed32(buffer_, restart);
  coding::put_fixed32(buffer_, static_cast<std::uint32_t>(restarts_.size()));
  return buffer_;
}

void BlockBuilder::reset() {
  buffer_.clear();
  restarts_.clear();
  restarts_.push_back(0);
  last_key_.clear();
  counter_ = 0;
  num_entries_ = 0;
}

}  // namespace zududor::engine::sst::block
