// Index creation and removal make a change on the nodes, then record it in the catalogue with
// one proposal. A proposal that failed may still be recorded: when the call to the catalogue
// failed ("propose_op RPC failed: ...", it may have arrived), or the leader answered it after
// appending the entry but before committing it: it lost its leadership ("leadership lost", the
// next leader may commit the entry), its group stopped ("raft node closed") or its log could
// not be written ("raft WAL: ...", the followers may hold the entry). Such an answer never
// says the catalogue did not record the change: the operation looks in the catalogue replica
// first, succeeds when the change is there, and otherwise says that whether it was recorded
// is unknown. Any other refusal ("not leader", the catalogue's own refusal) recorded nothing.
#pragma once

#include <string_view>

namespace zududor::network::gateway_service {

// Whether a proposal that failed with `error` (MetadataClient::propose_op's text) may still
// be recorded.
inline bool proposal_outcome_unknown(std::string_view error) {
  if (error.starts_with("propose_op RPC failed")) return true;
  constexpr std::string_view kRejected = "propose_op rejected: ";
  if (!error.starts_with(kRejected)) return false;
  const std::string_view cause = error.substr(kRejected.size());
  return cause == "leadership lost" || cause == "raft node closed" || cause.starts_with("raft WAL: ");
}

}  // namespace zududor::network::gateway_service
