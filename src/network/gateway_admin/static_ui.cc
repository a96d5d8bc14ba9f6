/*
 * Answers a request from the files under the UI directory. The target loses its query, is
 * percent-decoded once and rebuilt segment by segment into a relative path; resolve_inside then
 * follows symbolic links and accepts only what exists below the root. A hit is sent whole from
 * memory with a type chosen by extension. Whatever yields no file falls through to the last block,
 * which sends the UI's index page with status 404.
 */
#include "network/gateway_admin/static_ui.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace zududor::network::gateway_admin {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view content_type_of(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".webp", "image/webp"},       {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},        {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  // Only the last extension counts, compared case-sensitively: "app.js.map" is looked up as
  // ".map".
  const std::string ext = file.extension().string();
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// Whether `path` (canonical) is `root` (canonical) or lies below it.
bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  // Comparing whole path components, not characters, keeps "/srv/ui2" from counting as inside
  // "/srv/ui". Both paths must be canonical, or a ".." or a link could make the comparison
  // meaningless.
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The canonical path of `candidate` when it exists and lies inside `root` after every
// symbolic link is resolved.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& candidate) {
  std::error_code error;
  // The root is resolved too: if it is itself reached through a link, the resolved candidate would
  // otherwise never begin with it.
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  const fs::path resolved = fs::canonical(candidate, error);
  if (error || !within(canonical_root, resolved)) return std::nullopt;
  return resolved;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream body;
  body << in.rdbuf();
  // An empty file gives an empty string, not a failure: inserting no characters sets failbit on
  // `body`, while only `in` is checked.
  if (in.bad()) return std::nullopt;
  return std::move(body).str();
}

bool send_file(const fs::path& file, int status, httplib::Response& response) {
  auto body = read_file(file);
  if (!body) return false;
  response.status = status;
  response.set_content(std::move(*body), std::string(content_type_of(file)));
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters, so a "%" near the end is copied as it stands. "%2F"
    // gives 2 << 4 | 15 = 47, the slash; the result is not decoded again, so "%252F" becomes
    // "%2F".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void serve_static_ui(const std::string& ui_dir, const httplib::Request& request, httplib::Response& response) {
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    return;
  }
  const fs::path root = fs::absolute(ui_dir);
  const std::string_view target = request.target;
  const std::string raw_path(target.substr(0, target.find('?')));
  // Decoding comes before the split into segments, so "%2e%2e" is seen as ".." and "%2F" separates
  // segments like a plain slash.
  const std::string path = percent_decode(raw_path);

  // Every segment must name an entry of the directory above it: "..", "." and NUL bytes never
  // do, so such a path is not found, whatever lies outside the root.
  bool plain = path.find('\0') == std::string::npos;
  fs::path relative;
  std::size_t start = 0;
  // "/docs/a" gives the segments "", "docs" and "a"; the last ends at path.size(), which moves
  // start past the end and stops the loop. Empty and "." segments are dropped. No segment contains
  // a slash, so appending one cannot replace `relative` with an absolute path.
  while (plain && start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, slash - start);
    if (segment == "..") plain = false;
    if (!segment.empty() && segment != ".") relative /= segment;
    start = slash + 1;
  }
  if (plain) {
    if (auto found = resolve_inside(root, root / relative)) {
      std::error_code error;
      if (fs::is_directory(*found, error)) {
        // Without the trailing slash a browser would resolve the page's relative links against the
        // parent directory. The test and the Location use the raw path, so escapes stay encoded.
        if (!raw_path.ends_with('/')) {
          // One leading slash: "//docs" as a Location would name the host "docs".
          response.status = 307;
          response.set_header("Location", "/" + raw_path.substr(raw_path.find_first_not_of('/')) + "/");
          return;
        }
        if (auto index = resolve_inside(root, *found / "index.html");
            index && fs::is_regular_file(*index, error) && send_file(*index, 200, response)) {
          return;
        }
      } else if (fs::is_regular_file(*found, error) && send_file(*found, 200, response)) {
        return;
      }
    }
  }
  // Also reached by a directory without an index page, and by a file that could not be read.
  if (auto index = resolve_inside(root, fs::path(ui_dir + "/index.html"))) {
    std::error_code error;
    if (fs::is_regular_file(*index, error) && send_file(*index, 404, response)) return;
  }
  response.status = 404;
}

}  // namespace zududor::network::gateway_admin
