// EntryData: the payload of one Raft log entry. It never changes once made, and every copy of
// the entry shares it: the log, the requests to each peer and the WAL's writer hold the same
// bytes, so an entry of megabytes is not copied again for each of them, nor on the group's
// core thread when it hands entries to another thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zududor::raft {

class EntryData {
 public:
  EntryData() = default;
  // Implicit: an entry is made from its bytes.
  EntryData(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  EntryData(std::string_view bytes) : EntryData(std::string(bytes)) {}
  EntryData(const char* bytes) : EntryData(std::string(bytes)) {}

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  char front() const { return view().front(); }
  // A copy of the bytes, for a consumer that keeps them.
  std::string copy() const { return std::string(view()); }

  friend bool operator==(const EntryData& a, const EntryData& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace zududor::raft
