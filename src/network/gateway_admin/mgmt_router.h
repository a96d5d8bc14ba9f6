// The management HTTP API: the route table under "/api/v1/", the static UI on every other
// path, and the HTTP server that serves them.
//
// Per request to a route: the path parameter is percent-decoded and parsed (400 "Invalid URL:
// {}"), the JSON body decoded (request_bodies.h), then the handler runs, guard first
// (handlers.h). A path that is a route but not for the method: 405 with an Allow header and
// no body; GET routes answer HEAD too. Matching is exact and case-sensitive; any other path
// goes to the static UI (static_ui.h). A body over 2 MiB, counted once any content coding
// (gzip, br) is undone and however it is framed (a length or chunks), is refused before any
// of this with 413 "Failed to buffer the request body: length limit exceeded"; reading stops
// there.
//
// The server serves each connection on a thread of its own, at most `limits.max_connections`
// at once, and holds every request to the time and size bounds of util::BoundedHttpServer.
#pragma once

#include <memory>
#include <string>

#include "network/gateway_admin/mgmt_state.h"
#include "util/bounded_http_server.h"

namespace zududor::network::gateway_admin {

// An HTTP server carrying the route table over `state` and the static UI at `ui_dir`; it
// serves once a listening socket is adopted (util/tcp_listener.h) and serve() runs.
std::unique_ptr<util::BoundedHttpServer> mgmt_router(MgmtState state, std::string ui_dir,
                                                     util::HttpServerLimits limits = {});

}  // namespace zududor::network::gateway_admin
