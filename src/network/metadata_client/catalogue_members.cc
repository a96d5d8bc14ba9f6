/*
 * Turns an address list into members with a channel each, and keeps a guess at which one leads.
 * The list does not change after parse, so an index stays valid and only the atomic guess moves.
 */
#include "network/metadata_client/catalogue_members.h"

#include <fmt/format.h>

#include "network/grpc_service/uri.h"
#include "util/text.h"

namespace zududor::network::metadata_client {

std::expected<std::shared_ptr<CatalogueMembers>, std::string> CatalogueMembers::parse(std::string_view addresses) {
  std::vector<Member> members;
  std::size_t from = 0;
  for (;;) {
    // For "a,b" the first item is "a" and from becomes 2; the second search finds no comma, so "b"
    // is taken and the loop ends.
    const std::size_t comma = addresses.find(',', from);
    const std::string_view item =
        text::trim_whitespace(addresses.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (item.empty()) {
      return std::unexpected(
          fmt::format("empty address in the catalogue member list {}", text::debug_str(addresses)));
    }
    auto uri = grpc_service::parse_uri(item);
    if (!uri) return std::unexpected(uri.error());
    auto channel = grpc_service::channel_pool(item);
    if (!channel) return std::unexpected(channel.error());
    members.push_back(Member{std::string(item), uri->authority, std::move(*channel)});
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return std::shared_ptr<CatalogueMembers>(new CatalogueMembers(std::move(members)));
}

void CatalogueMembers::failed_at(std::size_t member) {
  std::size_t expected = member;
  // When two callers report member 1 of 3, the first moves the guess to 2 and the second changes
  // nothing. After the last member comes 0.
  leader_.compare_exchange_strong(expected, (member + 1) % members_.size());
}

std::optional<std::size_t> CatalogueMembers::member_at(std::string_view hint) const {
  auto uri = grpc_service::parse_uri(text::trim_whitespace(hint));
  if (!uri || uri->authority.empty()) return std::nullopt;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].authority == uri->authority) return i;
  }
  return std::nullopt;
}

}  // namespace zududor::network::metadata_client
