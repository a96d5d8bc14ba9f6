// Index creation and removal make a change on the nodes, then record it in the catalogue with
// one proposal. A proposal that failed may still be recorded: when the call to the catalogue
// failed ("propose_op RPC failed: ...", it may have arrived) or the leader lost its leadership
// before committing ("propose_op rejected: leadership lost", the next leader may commit it).
// Such an answer never says the catalogue did not record the change: the operation looks in
// the catalogue replica first, succeeds when the change is there, and otherwise says that
// whether it was recorded is unknown. Any other refusal recorded nothing.
#pragma once

#include <string_view>

namespace zududor::network::gateway_service {

// Whether a proposal that failed with `error` (MetadataClient::propose_op's text) may still
// be recorded.
inline bool proposal_outcome_unknown(std::string_view error) {
  return error.starts_with("propose_op RPC failed") || error == "propose_op rejected: leadership lost";
}

}  // namespace zududor::network::gateway_service
