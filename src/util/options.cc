/*
 * Connects the option records to configuration input: it reads a compression choice by name,
 * builds the default filter policy and lays the `options` section over an OpenOptions. Keys absent
 * from the section leave the caller's value as it was, so defaults and earlier settings survive.
 */
#include "util/options.h"

#include <array>

#include "util/json/read.h"

namespace zududor::util {

namespace {

// Variant names in the order of their values.
constexpr std::array<std::string_view, 6> kCompressionNames = {
    compression_type_name(CompressionType::NoCompression),  compression_type_name(CompressionType::SnappyCompression),
    compression_type_name(CompressionType::ZlibCompression), compression_type_name(CompressionType::Bz2Compression),
    compression_type_name(CompressionType::Lz4Compression),  compression_type_name(CompressionType::ZstdCompression),
};

// Tests presence, not the value, so an explicit 0 or false still replaces the field. T is deduced
// from both arguments, so an option whose type differs from its field does not compile.
template <class T>
void replace_if_present(const std::optional<T>& value, T& field) {
  if (value) field = *value;
}

}  // namespace

json::Status read_json(json::Deserializer& d, CompressionType& out) {
  std::size_t index = 0;
  if (auto s = json::read_unit_enum(d, kCompressionNames, index); !s) return s;
  // The cast holds only while kCompressionNames lists the names in the order of the enum values:
  // "Lz4Compression" is at index 4 and becomes value 4. On a failed read, out keeps its old value.
  out = static_cast<CompressionType>(index);
  return {};
}

std::shared_ptr<const FilterPolicy> default_filter_policy() {
  return std::make_shared<BloomFilterPolicy>(10, 6);
}

// A new option key needs its own line here, otherwise it is read and has no effect.
void OptionsFile::apply_to(OpenOptions& options) const {
  replace_if_present(write_buffer_size, options.write_buffer_size);
  replace_if_present(max_write_buffer_number, options.max_write_buffer_number);
  replace_if_present(allow_concurrent_memtable_write, options.allow_concurrent_memtable_write);
  replace_if_present(level0_file_num_compaction_trigger, options.level0_file_num_compaction_trigger);
  replace_if_present(level0_slowdown_writes_trigger, options.level0_slowdown_writes_trigger);
  replace_if_present(level0_stop_writes_trigger, options.level0_stop_writes_trigger);
  replace_if_present(max_background_compactions, options.max_background_compactions);
  replace_if_present(max_background_flushes, options.max_background_flushes);
  replace_if_present(max_subcompactions, options.max_subcompactions);
  replace_if_present(compaction_rate_limit_bytes_per_sec, options.compaction_rate_limit_bytes_per_sec);
  // Sets only the top-level field; the compression in system_cf and user_cf stays as the caller
  // gave it.
  replace_if_present(compression, options.compression);
  replace_if_present(block_cache_size, options.block_cache_size);
  replace_if_present(optimize_filters_for_hits, options.optimize_filters_for_hits);
  replace_if_present(enable_write_ahead_log, options.enable_write_ahead_log);
  // write_sync is deliberately not applied: the `write` section sets it.
  replace_if_present(max_open_files, options.max_open_files);
  replace_if_present(max_manifest_file_size, options.max_manifest_file_size);
}

}  // namespace zududor::util
