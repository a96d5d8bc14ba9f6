/*
 * Builds and takes apart the byte strings under which branch records and branch data are stored,
 * and tags branch values so that a deletion differs from an empty value. Numbers are written
 * big-endian at fixed width, so the keys of one branch lie together and sort by column family. The
 * parsers answer nullopt for bytes that do not fit, and the views they return borrow from their
 * input.
 */
#include "agent/fork/branch_keys.h"

#include "util/coding.h"

namespace zududor::agent::fork {

namespace {
constexpr char kValueTag = 0x00;
constexpr char kDeletionTag = 0x01;
}  // namespace

std::string branch_meta_key(std::uint64_t branch_id) {
  std::string key(kBranchMetaPrefix);
  coding::put_fixed64_be(key, branch_id);
  return key;
}

std::optional<std::uint64_t> branch_id_of_meta_key(std::string_view key) {
  // The exact size (13 + 8 = 21 bytes) keeps the decode inside the key.
  if (key.size() != kBranchMetaKeySize || !key.starts_with(kBranchMetaPrefix)) return std::nullopt;
  return coding::decode_fixed64_be(key.data() + kBranchMetaPrefix.size());
}

std::string branch_data_prefix(std::uint64_t branch_id) {
  std::string prefix(kBranchDataPrefix);
  coding::put_fixed64_be(prefix, branch_id);
  return prefix;
}

std::string branch_data_key(std::uint64_t branch_id, std::uint32_t cf, std::string_view key) {
  std::string out;
  out.reserve(kBranchDataHeaderSize + key.size());
  out.append(kBranchDataPrefix);
  coding::put_fixed64_be(out, branch_id);
  coding::put_fixed32_be(out, cf);
  out.append(key);
  return out;
}

std::optional<BranchDataKey> parse_branch_data_key(std::string_view stored) {
  // A key of exactly 13 + 8 + 4 = 25 bytes passes and yields an empty user key.
  if (stored.size() < kBranchDataHeaderSize || !stored.starts_with(kBranchDataPrefix)) return std::nullopt;
  const char* header = stored.data() + kBranchDataPrefix.size();
  return BranchDataKey{coding::decode_fixed64_be(header), coding::decode_fixed32_be(header + 8),
                       stored.substr(kBranchDataHeaderSize)};
}

std::string encode_branch_value(std::string_view value) {
  std::string out;
  out.reserve(1 + value.size());
  out.push_back(kValueTag);
  out.append(value);
  return out;
}

std::string encode_branch_deletion() { return std::string(1, kDeletionTag); }

std::optional<BranchValue> decode_branch_value(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  if (stored[0] == kValueTag) return BranchValue{false, stored.substr(1)};
  if (stored[0] == kDeletionTag && stored.size() == 1) return BranchValue{true, {}};
  return std::nullopt;
}

}  // namespace zududor::agent::fork
