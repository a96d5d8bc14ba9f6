/*
 * Encodes log entries, hard states and truncations as tagged WAL records, and folds such records
 * back into one state on replay. Encoding and sizing split entries through the same helper, so the
 * sizes announced for a batch match the records later made from it. On replay, add decodes a
 * record by its tag and passes its entries one by one to add_entry, which keeps the list
 * contiguous after the snapshot base. Records must be added in file order, because a later one
 * overrides what earlier ones set.
 */
#include "raft/wal_format.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/coding.h"
#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::wal";
constexpr std::size_t kEntryHeader = 20;  // term, index, length

enum class EntryClass { Empty, Vector, Plain };

// The empty check has to come first, since front() is undefined on an empty string.
EntryClass classify(const LogEntry& entry) {
  if (entry.data.empty()) return EntryClass::Empty;
  const auto kind = static_cast<std::uint8_t>(entry.data.front());
  return kind == 1 || kind == 2 ? EntryClass::Vector : EntryClass::Plain;
}

Status corrupt(std::string_view text) { return fail(DBError::corruption(std::string(text))); }

// Calls `run(tag, entries)` for each run of consecutive entries of one class, in order: each
// run is one record.
template <class Run>
void for_each_record_run(std::span<const LogEntry> entries, Run&& run) {
  std::size_t start = 0;
  while (start < entries.size()) {
    const EntryClass cls = classify(entries[start]);
    std::size_t end = start + 1;
    while (end < entries.size() && classify(entries[end]) == cls) ++end;
    // Empty and plain entries share a tag but still break a run: data "", "x", "\x01a", "\x02b"
    // gives three records, tagged 4, 4 and 5.
    run(cls == EntryClass::Vector ? WalRecordTag::VectorEntries : WalRecordTag::Entries,
        entries.subspan(start, end - start));
    start = end;
  }
}

// The size of the record encode_typed_entries makes of `entries`: tag, count, then per entry
// its header and data.
std::size_t typed_entries_size(std::span<const LogEntry> entries) {
  // One tag byte and a four-byte count. Two entries with 3 and 0 bytes of data make 5 + 23 + 20 =
  // 48 bytes.
  std::size_t size = 5;
  for (const LogEntry& entry : entries) size += kEntryHeader + entry.data.size();
  return size;
}

}  // namespace

std::string encode_hard_state_record(std::uint64_t term, std::optional<std::uint64_t> voted_for) {
  std::string record;
  // 1 + 8 + 1 + 8 bytes; without a vote the record ends after 10.
  record.reserve(18);
  record.push_back(static_cast<char>(WalRecordTag::HardState));
  coding::put_fixed64(record, term);
  record.push_back(voted_for ? 1 : 0);
  if (voted_for) coding::put_fixed64(record, *voted_for);
  return record;
}

std::string encode_truncate_record(std::uint64_t snapshot_index, std::uint64_t snapshot_term) {
  std::string record;
  record.reserve(17);
  record.push_back(static_cast<char>(WalRecordTag::Truncate));
  coding::put_fixed64(record, snapshot_index);
  coding::put_fixed64(record, snapshot_term);
  return record;
}

std::string encode_typed_entries(WalRecordTag tag, std::span<const LogEntry> entries) {
  std::string record;
  record.reserve(typed_entries_size(entries));
  record.push_back(static_cast<char>(tag));
  coding::put_fixed32(record, static_cast<std::uint32_t>(entries.size()));
  for (const LogEntry& entry : entries) {
    coding::put_fixed64(record, entry.term);
    coding::put_fixed64(record, entry.index);
    coding::put_fixed32(record, static_cast<std::uint32_t>(entry.data.size()));
    record.append(entry.data);
  }
  return record;
}

std::vector<std::string> encode_entries(std::span<const LogEntry> entries) {
  std::vector<std::string> records;
  for_each_record_run(entries, [&](WalRecordTag tag, std::span<const LogEntry> run) {
    records.push_back(encode_typed_entries(tag, run));
  });
  return records;
}

std::vector<std::size_t> entries_record_sizes(std::span<const LogEntry> entries) {
  std::vector<std::size_t> sizes;
  for_each_record_run(entries,
                      [&](WalRecordTag, std::span<const LogEntry> run) { sizes.push_back(typed_entries_size(run)); });
  return sizes;
}

Status WalReplay::add(std::string_view record) {
  if (record.empty()) return {};
  // Counted before decoding, so a record with an unknown tag or one that fails to decode counts
  // too.
  ++records_;
  const auto tag = static_cast<std::uint8_t>(record.front());
  switch (static_cast<WalRecordTag>(tag)) {
    case WalRecordTag::HardState: {
      if (record.size() < 10) return corrupt("hard state too short");
      state_.term = coding::decode_fixed64(record.data() + 1);
      if (record[9] != 0) {
        if (record.size() < 18) return corrupt("hard state voted_for truncated");
        state_.voted_for = coding::decode_fixed64(record.data() + 10);
      } else {
        // A hard state replaces the previous one whole, so a record without a vote clears a vote
        // read earlier.
        state_.voted_for.reset();
      }
      return {};
    }
    case WalRecordTag::Truncate: {
      if (record.size() < 17) return corrupt("truncate record too short");
      const std::uint64_t index = coding::decode_fixed64(record.data() + 1);
      const std::uint64_t term = coding::decode_fixed64(record.data() + 9);
      // The base only moves forward; a truncate at or below it changes nothing.
      if (index <= state_.snapshot_index) return {};
      // With base 10 and entries 11 to 15, a truncate at 13 drops three and keeps 14 and 15. One
      // at 20 drops min(10, 5) = 5, and the next entry accepted is then 21.
      const std::uint64_t drop = std::min<std::uint64_t>(index - state_.snapshot_index, state_.entries.size());
      state_.entries.erase(state_.entries.begin(), state_.entries.begin() + static_cast<std::ptrdiff_t>(drop));
      state_.snapshot_index = index;
      state_.snapshot_term = term;
      return {};
    }
    case WalRecordTag::LegacyEntries:
    case WalRecordTag::Entries:
    case WalRecordTag::VectorEntries: {
      if (record.size() < 5) return corrupt("entries record too short");
      const std::uint32_t count = coding::decode_fixed32(record.data() + 1);
      std::string_view rest = record.substr(5);
      // Every entry is checked against the record before anything is taken from it.
      std::vector<LogEntry> entries;
      for (std::uint32_t i = 0; i < count; ++i) {
        // A count larger than the record can hold ends here with an error instead of reading past
        // the end.
        if (rest.size() < kEntryHeader) return corrupt("entry header truncated");
        LogEntry entry;
        entry.term = coding::decode_fixed64(rest.data());
        entry.index = coding::decode_fixed64(rest.data() + 8);
        const std::uint32_t len = coding::decode_fixed32(rest.data() + 16);
        rest.remove_prefix(kEntryHeader);
        if (rest.size() < len) return corrupt("entry data truncated");
        entry.data = rest.substr(0, len);
        rest.remove_prefix(len);
        entries.push_back(std::move(entry));
      }
      for (LogEntry& entry : entries) ZUDUDOR_TRY(add_entry(std::move(entry)));
      return {};
    }
  }
  LOG_WARN("[raft-wal] unknown record tag: 0x{:02x}", tag);
  return {};
}

// Places an entry by its distance from the base. With base 10 and entries 11 to 14, index 15 is
// position 5 and is appended; index 12 is position 2, so the list is cut to 11 before 12 is added;
// index 16 would leave a gap and fails.
Status WalReplay::add_entry(LogEntry entry) {
  // Entries the base already covers are skipped. This also keeps the unsigned subtraction below
  // from wrapping and the position at 1 or more.
  if (entry.index <= state_.snapshot_index) return {};
  const std::uint64_t position = entry.index - state_.snapshot_index;  // 1 for the first entry after the base
  if (position <= state_.entries.size()) {
    state_.entries.resize(position - 1);  // a later record replaces the tail from this index on
  } else if (position > state_.entries.size() + 1) {
    // The log's own writes never leave a gap; taking the entry would misplace it.
    return fail(DBError::corruption(
        fmt::format("entry {} does not follow index {}", entry.index, state_.last_index())));
  }
  state_.entries.push_back(std::move(entry));
  return {};
}

}  // namespace zududor::raft
