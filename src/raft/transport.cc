/*
 * Default for transports without read index: fails through the callback, before returning.
 */
#include "raft/transport.h"

namespace zududor::raft {

void Transport::read_index(std::uint64_t, const ReadIndexReq&, Callback<ReadIndexResp> done) {
  done(std::unexpected(std::string("read index requests are not carried")));
}

}  // namespace zududor::raft
