// The stored layout of agent branches.
//
// Column family 0 of the manager's database:
//   "_branch/index"                  the ids of all forked branches in fork order, each as
//                                    8 bytes big-endian, nothing else
//   "_branch/meta/" + id (8 bytes BE) the branch's BranchMeta as JSON
//
// The branch column family holds what was written on branches, under the branch data key
//   "_branch/data/" | branch id (u64 BE) | column family of the user key (u32 BE) | user key
// The branch column family is not the manager's alone: on a node it also holds the causal
// graph's step contents (keyed by the 8-byte step id) and reverse edge records (28-byte keys
// that begin with a step id), and on a standalone node the clients' keys. Were the data key
// to begin with the branch id, a reverse edge into step N would be, byte for byte, a data key
// of branch N, and the scan that merges branch N would also meet step N's content. Under
// "_branch/data/" no such record can lie: step keys are 8 bytes long, edge keys hold their
// type code 00 00 00 0t where this prefix holds "data", and "_branch/index", "_branch/meta/"
// and "_causal/next_step_id" part from it before that. Keys under "_branch/" in these
// families belong to the branch manager.
//
// The value is tagged, so that a deletion can never be mistaken for a value:
//   0x00 followed by the value bytes    a value (possibly empty) written on the branch
//   0x01 and nothing else               the key is deleted on the branch
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::agent::fork {

inline constexpr std::string_view kBranchIndexKey = "_branch/index";
inline constexpr std::string_view kBranchMetaPrefix = "_branch/meta/";
inline constexpr std::size_t kBranchMetaKeySize = kBranchMetaPrefix.size() + 8;
inline constexpr std::string_view kBranchDataPrefix = "_branch/data/";
inline constexpr std::size_t kBranchDataHeaderSize = kBranchDataPrefix.size() + 12;

std::string branch_meta_key(std::uint64_t branch_id);
// The branch id of a record key; nothing for any other key.
std::optional<std::uint64_t> branch_id_of_meta_key(std::string_view key);

// The prefix of every data key of the branch, and of nothing else.
std::string branch_data_prefix(std::uint64_t branch_id);
std::string branch_data_key(std::uint64_t branch_id, std::uint32_t cf, std::string_view key);

// A branch data key taken apart; the key views the bytes it was parsed from.
struct BranchDataKey {
  std::uint64_t branch_id = 0;
  std::uint32_t cf = 0;
  std::string_view key;
};
// Nothing when `stored` is not a branch data key (no prefix, or shorter than the header).
std::optional<BranchDataKey> parse_branch_data_key(std::string_view stored);

std::string encode_branch_value(std::string_view value);
std::string encode_branch_deletion();

// A stored branch value taken apart; the value views the bytes it was parsed from.
struct BranchValue {
  bool deleted = false;
  std::string_view value;  // empty for a deletion
};
// Nothing for bytes that no encode_branch_* function produces.
std::optional<BranchValue> decode_branch_value(std::string_view stored);

}  // namespace zududor::agent::fork
