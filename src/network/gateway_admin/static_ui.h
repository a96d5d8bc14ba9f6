// The static web UI: every request whose path is no API route. Only GET and HEAD are served
// (any other method: 405). The percent-decoded path names a file under the UI directory
// (relative directories are taken from the working directory); a directory serves its
// index.html, after a redirect to the path with a trailing slash. A file that is missing, or
// that lies outside the directory once ".." segments and symbolic links are resolved, is not
// found: then "{ui_dir}/index.html" is served with status 404 (a browser gets the UI for any
// client-side route), or an empty 404 when that is missing too.
#pragma once

#include <httplib.h>

#include <string>

namespace zududor::network::gateway_admin {

void serve_static_ui(const std::string& ui_dir, const httplib::Request& request, httplib::Response& response);

// `text` with every "%XY" of two hexadecimal digits replaced by its byte; other "%" kept.
std::string percent_decode(std::string_view text);

}  // namespace zududor::network::gateway_admin
