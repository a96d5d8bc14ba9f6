/*
 * Turns the text form of a Raft group's member list into PeerInfo values, and answers questions
 * about a finished config. Bad input comes back as an error string in std::expected, and the first
 * problem found ends the work. Parsing and validate() both check for duplicate ids and for this
 * node's own id, because a config can also be filled in field by field without going through the
 * parser.
 */
#include "raft/config.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "util/text.h"

namespace zududor::raft {
namespace {

// A decimal u64 with an optional leading "+": digits only, no overflow.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  // std::from_chars takes no plus sign itself, so one is dropped here; a second, as in "++1",
  // still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in ec, trailing characters in end: "12x" stops at the x and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::vector<PeerInfo>, std::string> RaftConfig::parse_peers(std::string_view text) {
  std::vector<PeerInfo> peers;
  std::set<std::uint64_t> seen;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view raw = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view item = text::trim_whitespace(raw);
    if (!item.empty()) {
      const std::size_t at = item.find('@');
      if (at == std::string_view::npos) return std::unexpected(fmt::format("missing address in '{}'", raw));
      // Only the item's outer blanks were trimmed, so "1 @host:1" fails here on the id "1 ".
      const std::optional<std::uint64_t> id = parse_id(item.substr(0, at));
      if (!id) return std::unexpected(fmt::format("invalid peer id in '{}'", raw));
      // Two members under one id would make every majority count one of them twice.
      if (!seen.insert(*id).second) return std::unexpected(fmt::format("duplicate peer id {}", *id));
      peers.push_back(PeerInfo{*id, std::string(item.substr(at + 1))});
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals text.size(), which substr accepts; the empty item is
    // then skipped and the loop ends.
    start = comma + 1;
  }
  return peers;
}

std::expected<std::vector<PeerInfo>, std::string> RaftConfig::parse_peers(std::string_view text,
                                                                          std::uint64_t node_id) {
  auto peers = parse_peers(text);
  if (!peers) return peers;
  for (const PeerInfo& peer : *peers) {
    if (peer.id == node_id) return peers;
  }
  return std::unexpected(fmt::format("node id {} is not in the peer list", node_id));
}

std::vector<std::uint64_t> RaftConfig::remote_peer_ids() const {
  std::vector<std::uint64_t> ids;
  for (const PeerInfo& peer : peers) {
    if (peer.id != node_id) ids.push_back(peer.id);
  }
  return ids;
}

std::optional<std::string> RaftConfig::peer_addr(std::uint64_t id) const {
  for (const PeerInfo& peer : peers) {
    if (peer.id == id) return peer.addr;
  }
  return std::nullopt;
}

std::expected<void, std::string> RaftConfig::validate() const {
  std::set<std::uint64_t> seen;
  for (const PeerInfo& peer : peers) {
    if (!seen.insert(peer.id).second) return std::unexpected(fmt::format("duplicate peer id {}", peer.id));
  }
  if (!seen.contains(node_id)) return std::unexpected(fmt::format("node id {} is not in the peer list", node_id));
  // Equal bounds pass and give a fixed timeout.
  if (election_timeout_min_ms > election_timeout_max_ms) {
    return std::unexpected(fmt::format("election timeout bounds out of order: {} > {}", election_timeout_min_ms,
                                       election_timeout_max_ms));
  }
  // With 0, RaftCore::poll_once would find the next heartbeat due on every call, so RaftCore::run
  // would spin instead of waiting on its inbox.
  if (heartbeat_interval_ms == 0) return std::unexpected(std::string("heartbeat interval must be above 0 ms"));
  return {};
}

std::filesystem::path wal_path_in(const std::filesystem::path& data_dir) { return data_dir / "raft.wal"; }

}  // namespace zududor::raft
