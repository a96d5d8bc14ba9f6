// Opening and reading vector SST v2 files must never crash, hang, overread or allocate what the
// file's size does not justify, whatever the bytes.
//
// The first input byte picks a mode:
//   0  the rest is a whole file;
//   1  the rest describes a valid file (dimension, code length, vectors, codes, metadata), written
//      with the real writer; a few of its bytes are then flipped and the CRC of every framed
//      block is repaired, so the damage reaches the section decoders and the consistency checks.
//      Without flips the file must read back exactly as written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/vector/vector_sst/reader.h"
#include "engine/vector/vector_sst/writer.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace {

using namespace zududor;
using namespace zududor::engine::vector;
using namespace zududor::engine::vector::vector_sst;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Reads everything the file offers; true when every read succeeded.
bool read_everything(const std::string& file) {
  auto reader = VectorSstV2Reader::open(std::make_unique<MemorySource>(file), file.size());
  if (!reader) return false;
  bool ok = reader->scan_all_vectors().has_value();
  for (const auto& entry : reader->vector_index()) ok &= reader->get_vector(entry.id).has_value();
  for (const auto& dir : reader->cluster_directory()) ok &= reader->scan_cluster(dir.cluster_id).has_value();
  for (const std::uint32_t cluster : {0u, 1u, 0xFFFFFFFFu}) ok &= reader->scan_cluster(cluster).has_value();
  for (const auto& [key, value] : reader->metadata()) ok &= reader->get_meta(key).has_value();
  return ok;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void build_and_damage(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint32_t dim = in.byte() % 5;
  const std::uint8_t code_len = in.byte() % 4;
  const auto metric = static_cast<DistanceMetric::Value>(in.byte() % 3);
  const std::size_t flips = in.byte() % 6;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> damage;
  for (std::size_t i = 0; i < flips; ++i) {
    const std::uint16_t where = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
    damage.emplace_back(where, in.byte());
  }

  // Entries: [kind][id][payload]; vectors get distinct ids, grouped into blocks of up to 4.
  std::map<std::uint64_t, std::vector<float>> vectors;
  std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>> codes;
  std::vector<std::pair<std::string, std::string>> meta;
  while (!in.empty()) {
    const std::uint8_t kind = in.byte() % 3;
    const std::uint64_t id = in.byte();
    if (kind == 0) {
      std::vector<float> v(dim);
      for (float& f : v) f = static_cast<float>(in.byte()) - 128.0f;
      vectors[id] = std::move(v);
    } else if (kind == 1) {
      std::vector<std::uint8_t> code(code_len);
      for (auto& b : code) b = in.byte();
      codes[in.byte() % 4].emplace_back(id, std::move(code));
    } else {
      meta.emplace_back(std::string(1, static_cast<char>(id)), std::string(in.byte() % 5, 'v'));
    }
  }

  std::string file;
  StringSink sink(file);
  VectorSstV2Writer writer(sink, dim, metric, code_len);
  std::size_t in_block = 0;
  for (const auto& [id, v] : vectors) {
    if (in_block == 0) writer.start_vec_block();
    check(writer.add_vector(id, v, static_cast<std::uint32_t>(id % 7)).has_value(), "add_vector");
    if (++in_block == 4) {
      check(writer.finish_vec_block().has_value(), "finish_vec_block");
      in_block = 0;
    }
  }
  if (in_block > 0) check(writer.finish_vec_block().has_value(), "finish_vec_block");
  for (const auto& [cluster, entries] : codes) {
    writer.start_code_block(cluster);
    for (const auto& [id, code] : entries) check(writer.add_code(id, code).has_value(), "add_code");
    check(writer.finish_code_block().has_value(), "finish_code_block");
  }
  for (const auto& [key, value] : meta) writer.add_meta(key, value);
  check(std::move(writer).finish().has_value(), "finish");

  if (damage.empty()) {
    auto reader = VectorSstV2Reader::open(std::make_unique<MemorySource>(file), file.size());
    check(reader.has_value(), "open an intact file");
    const auto all = reader->scan_all_vectors();
    check(all.has_value() && all->size() == vectors.size(), "intact vectors");
    for (const auto& [id, v] : *all) check(vectors.at(id) == v, "vector reads back");
    for (const auto& [cluster, entries] : codes) {
      const auto read = reader->scan_cluster(cluster);
      check(read.has_value() && *read == entries, "codes read back");
    }
    return;
  }

  // Every framed block's handle, so that damaged blocks can get a matching CRC again.
  auto reader = VectorSstV2Reader::open(std::make_unique<MemorySource>(file), file.size());
  check(reader.has_value(), "open a built file");
  std::vector<BlockHandle> framed = reader->vec_block_handles();
  framed.insert(framed.end(), reader->code_block_handles().begin(), reader->code_block_handles().end());
  const auto& footer = reader->footer();
  framed.insert(framed.end(), {footer.vector_index_handle, footer.cluster_dir_handle, footer.meta_handle});
  for (const auto& [where, mask] : damage) file[where % file.size()] ^= static_cast<char>(mask ? mask : 1);
  for (const BlockHandle& handle : framed) {
    const std::size_t n = handle.size - 5;
    const std::uint32_t crc = crc32::value(std::string_view(file).substr(handle.offset, n));
    coding::encode_fixed32(file.data() + handle.offset + n + 1, crc);
  }
  (void)read_everything(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 2) {
    case 0: (void)read_everything(std::string(reinterpret_cast<const char*>(data + 1), size - 1)); break;
    case 1: build_and_damage(data + 1, size - 1); break;
  }
  return 0;
}
