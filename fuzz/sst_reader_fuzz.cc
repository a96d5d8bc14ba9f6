// Opening and reading SST files must never crash, hang or overread, whatever the bytes.
//
// The first input byte picks a mode:
//   0  the rest is a whole file;
//   1  the rest describes a valid table (shape and entries), built with the real builder; a few
//      of its bytes are then flipped and every block checksum is repaired, so the damage reaches
//      the block, filter and compression decoders. Without flips the table must read back
//      exactly as written;
//   2  the rest is one stored block, decoded as every kind of block and by every codec.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/block_cache.h"
#include "engine/sst/block/compression.h"
#include "engine/sst/block/data_block.h"
#include "engine/sst/block/filter_block.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/block/metaindex_block.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/format.h"
#include "engine/sst/iterator/block_iter.h"
#include "engine/sst/sst_reader.h"
#include "engine/sst/table_builder.h"
#include "util/coding.h"
#include "util/filter_policy.h"

namespace {

using namespace zududor;
using namespace zududor::engine;

// Caps each walk in exercise() and decode_block(), so a block whose iterator stays valid for too
// long cannot stall the run. Reaching the cap just ends the loop and is not a failure.
constexpr std::size_t kMaxSteps = 20000;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// One policy object serves the whole process, so the filter written in build_and_damage() is
// probed with the same parameters it was built with.
std::shared_ptr<const util::FilterPolicy> bloom() {
  static const auto policy = std::make_shared<const util::BloomFilterPolicy>(10, 6);
  return policy;
}

// An in-memory file reachable by path.
class MemFile {
 public:
  // The /proc/self/fd path leads back to the same memory file, which lets code that only takes a
  // path open it. The path works only while fd_ is open, so the MemFile must outlive its use.
  MemFile() : fd_(::memfd_create("sst", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
  ~MemFile() { ::close(fd_); }
  void write(const std::string& bytes) {
    // Truncating first keeps the tail of longer earlier contents from remaining, where it would be
    // taken for the footer.
    check(::ftruncate(fd_, 0) == 0, "ftruncate");
    check(::pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "pwrite");
  }
  std::string read() const {
    // Seeking to the end gives the size. The moved offset does not matter, as pread and pwrite
    // here name their own.
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    check(::pread(fd_, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()), "pread");
    return out;
  }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_, whose initializer reads it.
  int fd_;
  std::string path_;
};

// Reads whatever the file offers through lookups and iterators.
void exercise(const std::string& path) {
  // Runs twice, without a filter policy and with one, so lookups are tried both ways on the same
  // bytes. Results are dropped, because damaged contents have no right answer.
  for (const auto& policy : {std::shared_ptr<const util::FilterPolicy>(), bloom()}) {
    auto reader = sst::SstReader::open(path, 1, *sst::block::DataBlockCache::create(1 << 16, 2), policy);
    if (!reader) continue;
    auto iter = sst::SstReader::iter(*reader);
    std::vector<std::string> keys;
    iter->seek_to_first();
    for (std::size_t steps = 0; iter->valid() && steps < kMaxSteps; ++steps, iter->next()) {
      // Copies the keys, since the loop below moves the same iterator while still using them.
      if (keys.size() < 64) keys.emplace_back(iter->key());
      (void)iter->value();
    }
    (void)iter->status();
    for (const std::string& key : keys) {
      (void)(*reader)->get(mem::extract_user_key(key));
      iter->seek(key);
      if (iter->valid()) iter->next();
    }
    // Fixed user keys are looked up even when the walk found no entry.
    for (const char* user : {"", "a", "k", "\xff\xff"}) (void)(*reader)->get(user);
  }
}

// The first byte is passed as the codec type without reduction, so unknown types are tried too.
// Each decoder then gets the same remaining bytes, whether or not the others accepted them.
void decode_block(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)sst::block::decompress(bytes, data[0]);
  (void)sst::BlockHandle::decode_from_bytes(bytes);
  // Without the size test the subtraction would wrap around and substr would throw.
  if (bytes.size() >= sst::kFooterSize) (void)sst::Footer::decode(bytes.substr(bytes.size() - sst::kFooterSize));

  if (auto block = sst::block::DataBlock::from_bytes(bytes)) {
    for (const char* user : {"", "a", "k", "zz"}) (void)block->get_by_user_key(user);
    sst::iterator::DataBlockIter iter(&*block);
    iter.seek_to_first();
    for (std::size_t steps = 0; iter.valid() && steps < kMaxSteps; ++steps) iter.next();
    iter.seek(mem::InternalKey::encode("k", 5, mem::ValueType::Put));
  }
  if (auto meta = sst::block::MetaIndexBlock::from_bytes(bytes)) (void)meta->get_filter_handle(*bloom());
  if (auto filter = sst::block::FilterBlock::from_bytes(bytes)) {
    // Values on both sides of 2048, one far beyond, and the largest 64-bit value, to stress
    // arithmetic on the offset.
    for (const std::uint64_t offset : {0ULL, 2047ULL, 2048ULL, 1ULL << 40, ~0ULL}) {
      (void)filter->may_contain(*bloom(), offset, "k");
    }
  }
  (void)bloom()->may_match("k", bytes);
}

// Offsets and sizes of every block of a valid table.
std::vector<sst::BlockHandle> blocks_of(const std::string& file) {
  // Needs the undamaged file: the footer gives the index and metaindex handles, and the entries of
  // those two blocks give the rest. Both are parsed straight from the file, without decompress().
  std::vector<sst::BlockHandle> blocks;
  const auto footer = sst::Footer::decode(std::string_view(file).substr(file.size() - sst::kFooterSize));
  check(footer.has_value(), "footer of a built table");
  blocks.push_back(footer->index);
  blocks.push_back(footer->metaindex);
  for (const auto& handle : {footer->index, footer->metaindex}) {
    auto block = sst::block::IndexBlock::from_bytes(file.substr(handle.offset, handle.size));
    check(block.has_value(), "index or metaindex of a built table");
    sst::iterator::DataBlockIter iter(&*block);
    for (iter.seek_to_first(); iter.valid(); iter.next()) blocks.push_back(*sst::BlockHandle::decode_from_bytes(iter.value()));
  }
  return blocks;
}

void build_and_damage(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return;
  const auto compression = static_cast<util::CompressionType>(data[0] % 6);
  // Doubles from 64 up to 16384; a byte of 10 gives 10 % 9 = 1, so 128.
  const std::uint64_t block_size = 64ULL << (data[1] % 9);
  const std::uint32_t restart_interval = 1 + data[2] % 16;
  const bool with_filter = data[3] & 1;
  const std::size_t flips = data[4] % 8;
  std::size_t pos = 5;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> damage;
  // Each flip takes three bytes: a little-endian position, then a mask. Input that ends early
  // gives fewer flips, and with none the intact-table checks run instead.
  for (std::size_t i = 0; i < flips && pos + 3 <= size; ++i, pos += 3) {
    damage.emplace_back(static_cast<std::uint16_t>(data[pos] | data[pos + 1] << 8), data[pos + 2]);
  }

  // Entries: [key length][key][value length][value] ... with a sequence from the position.
  struct Less {
    // The builder takes keys in internal key order, so the map must sort by it and not by plain
    // bytes.
    bool operator()(const std::string& a, const std::string& b) const { return mem::compare_internal_keys(a, b) < 0; }
  };
  std::map<std::string, std::string, Less> entries;
  while (pos < size) {
    const std::size_t key_len = std::min<std::size_t>(data[pos++] % 24, size - pos);
    const std::string user(reinterpret_cast<const char*>(data + pos), key_len);
    pos += key_len;
    const std::size_t value_len = pos < size ? std::min<std::size_t>(data[pos++], size - pos) : 0;
    const std::string value(reinterpret_cast<const char*>(data + pos), value_len);
    pos += value_len;
    // pos grows with every entry, so repeated user keys get distinct sequences and none overwrites
    // another. A first entry with key "a" and an empty value ends at pos 8, giving sequence 8 and
    // type 8 % 4 = 0.
    entries[mem::InternalKey::encode(user, pos, static_cast<mem::ValueType>(pos % 4))] = value;
  }
  if (entries.empty()) return;

  MemFile file;
  auto writer = sst::BufferedFileWriter::create(file.path());
  check(writer.has_value(), "create writer");
  std::optional<sst::block::FilterBlockBuilder> filter;
  if (with_filter) filter.emplace(bloom());
  sst::TableBuilder builder(1, std::move(*writer), block_size, restart_interval, std::move(filter), compression);
  for (const auto& [key, value] : entries) check(builder.add(key, value).has_value(), "add in order");
  check(std::move(builder).finish().has_value(), "finish");

  // Read only after finish(), when the footer is written too.
  std::string bytes = file.read();
  if (damage.empty()) {
    auto reader = sst::SstReader::open(file.path(), 1, nullptr, with_filter ? bloom() : nullptr);
    check(reader.has_value(), "open an intact table");
    auto iter = sst::SstReader::iter(*reader);
    auto expected = entries.begin();
    for (iter->seek_to_first(); iter->valid(); iter->next(), ++expected) {
      // The end test comes first, so a surplus entry fails the check before expected is
      // dereferenced.
      check(expected != entries.end() && iter->key() == expected->first && iter->value() == expected->second,
            "intact table reads back as written");
    }
    // The first half catches missing entries, the second a walk that stopped on an error.
    check(expected == entries.end() && iter->status().has_value(), "intact table ends where written");
    // Values are not compared, because one user key may have several entries with different
    // sequences.
    for (const auto& [key, value] : entries) check((*reader)->get(mem::extract_user_key(key)).has_value(), "get");
    return;
  }
  // Collected before the flips, which may hit the footer or index and make the handles unreadable.
  const auto blocks = blocks_of(bytes);
  // A zero mask would change nothing, so it becomes 1. Position 1000 in a 300-byte file lands on
  // byte 100.
  for (const auto& [where, mask] : damage) bytes[where % bytes.size()] ^= static_cast<char>(mask ? mask : 1);
  for (const auto& handle : blocks) {
    if (handle.offset + handle.size + sst::kBlockTrailerSize > bytes.size()) continue;
    // The type byte follows the block and is read after the flips, so a damaged type also gets a
    // matching checksum. For offset 0 and size 100, the type is at 100 and the checksum at 101 to
    // 104.
    const auto type = static_cast<std::uint8_t>(bytes[handle.offset + handle.size]);
    const std::uint32_t crc = sst::block_checksum(std::string_view(bytes).substr(handle.offset, handle.size), type);
    coding::encode_fixed32(bytes.data() + handle.offset + handle.size + 1, crc);
  }
  file.write(bytes);
  exercise(file.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: {
      // A one-byte input makes an empty file, which must also be handled.
      MemFile file;
      file.write(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
      exercise(file.path());
      break;
    }
    case 1: build_and_damage(data + 1, size - 1); break;
    case 2: decode_block(data + 1, size - 1); break;
  }
  return 0;
}
