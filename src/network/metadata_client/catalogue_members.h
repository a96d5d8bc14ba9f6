// CatalogueMembers: the members of the catalogue group one client knows, a channel to each,
// and the member it believes leads. Only the leader takes catalogue changes; any member serves
// the change stream.
//
//   auto members = CatalogueMembers::parse("http://10.0.0.1:8379,http://10.0.0.2:8379");
//   std::size_t at = (*members)->believed_leader();      // 0 until something is learnt
//   (*members)->leads(1);                                // a member answered as leader
//   (*members)->failed_at(at);                           // unreachable: believe the next one
//
// The list is comma-separated; blanks around each address are ignored, and a single address
// is a list of one. Each address is handed to channel_pool unchanged. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/grpc_service/channel_pool.h"

namespace zududor::network::metadata_client {

class CatalogueMembers {
 public:
  // Refusals: "empty address in the catalogue member list {:?}" for an empty item (",,", a
  // trailing comma, an empty list), else the address parser's text of the first bad address.
  // Makes the channels without connecting.
  static std::expected<std::shared_ptr<CatalogueMembers>, std::string> parse(std::string_view addresses);

  std::size_t size() const { return members_.size(); }
  const std::string& address(std::size_t member) const { return members_[member].address; }
  const std::shared_ptr<grpc_service::ChannelPool>& channel(std::size_t member) const {
    return members_[member].channel;
  }

  std::size_t believed_leader() const { return leader_.load(); }
  void leads(std::size_t member) { leader_.store(member); }
  // `member` could not be reached or does not lead: when it is still the one believed to
  // lead, the next member in the list is believed instead.
  void failed_at(std::size_t member);

  // The member whose address names the same host and port as `hint` (with or without a
  // scheme), as a member that does not lead names the leader; std::nullopt when none does.
  std::optional<std::size_t> member_at(std::string_view hint) const;

 private:
  struct Member {
    std::string address;
    std::string authority;  // host:port, for matching hints
    std::shared_ptr<grpc_service::ChannelPool> channel;
  };
  explicit CatalogueMembers(std::vector<Member> members) : members_(std::move(members)) {}

  std::vector<Member> members_;
  std::atomic<std::size_t> leader_{0};
};

}  // namespace zududor::network::metadata_client
