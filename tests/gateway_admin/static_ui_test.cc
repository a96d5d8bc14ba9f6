// The static UI never serves a file outside its directory, however the path is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/db_test_util.h"
#include "network/gateway_admin/static_ui.h"

namespace zududor::network::gateway_admin {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next step reads it.
  std::ofstream(path) << text;
}

// Calls the handler directly. `target` is the raw request target, still percent-encoded and with
// its query, so decoding and splitting are the handler's part.
httplib::Response get(const std::string& ui_dir, const std::string& target, const std::string& method = "GET") {
  httplib::Request request;
  request.method = method;
  request.target = target;
  httplib::Response response;
  serve_static_ui(ui_dir, request, response);
  return response;
}

class StaticUi : public ::testing::Test {
 protected:
  // The UI folder sits two levels down so that ../secret.txt names a file that exists: a path that
  // got out would return SECRET, not merely fail. Each file holds its own word, so a body tells
  // which one was served. The two links lead out of the folder, one to a file and one to a
  // directory.
  void SetUp() override {
    ui_ = dir_.path() / "site" / "ui";
    write(ui_ / "index.html", "INDEX");
    write(ui_ / "app.js", "APP");
    write(ui_ / "docs" / "index.html", "DOCS");
    write(dir_.path() / "site" / "secret.txt", "SECRET");
    fs::create_directories(dir_.path() / "outside");
    write(dir_.path() / "outside" / "index.html", "OUTSIDE");
    fs::create_symlink(dir_.path() / "site" / "secret.txt", ui_ / "link.txt");
    fs::create_directory_symlink(dir_.path() / "outside", ui_ / "out");
  }
  db::testing::TempDir dir_;
  fs::path ui_;
};

TEST_F(StaticUi, ServesFilesAndTheIndexFallback) {
  auto js = get(ui_.string(), "/app.js?v=1");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "APP");
  EXPECT_EQ(js.get_header_value("Content-Type"), "text/javascript");
  auto docs = get(ui_.string(), "/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "DOCS");
  // A folder named without its final slash is redirected to the form with it; the query is not
  // carried over, as the ///docs?x=1 case below shows.
  auto redirect = get(ui_.string(), "/docs");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.get_header_value("Location"), "/docs/");
  // A path with more leading slashes names the same folder, and must not redirect to a host.
  EXPECT_EQ(get(ui_.string(), "//docs").get_header_value("Location"), "/docs/");
  EXPECT_EQ(get(ui_.string(), "///docs?x=1").get_header_value("Location"), "/docs/");
  // An unknown path gets the index page as its body but keeps status 404.
  auto route = get(ui_.string(), "/some/client/route");
  EXPECT_EQ(route.status, 404);
  EXPECT_EQ(route.body, "INDEX");
  auto encoded = get(ui_.string(), "/app%2Ejs");
  EXPECT_EQ(encoded.body, "APP");
  EXPECT_EQ(get(ui_.string(), "/app.js", "POST").status, 405);
  // Without a UI directory there is no index to fall back on, so the 404 has an empty body.
  auto missing = get((dir_.path() / "no-such-dir").string(), "/app.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

TEST_F(StaticUi, NothingOutsideTheDirectory) {
  // Plain, encoded and mixed dot segments, both links, and a NUL that would cut the name short to
  // app.js. All must look like an unknown path: 404 with the index page.
  for (const std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/docs/../../secret.txt",
                                   "/docs/%2e%2e/%2e%2e/secret.txt", "/link.txt", "/out/index.html", "/out/",
                                   "/..%2f..%2f..%2fetc%2fpasswd", "/app.js%00.png"}) {
    auto response = get(ui_.string(), target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "INDEX") << target;
  }
  // Served from a relative directory too, resolved against the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below. The checks in
  // between are EXPECTs, which let the test go on to that line even when they fail.
  fs::current_path(dir_.path() / "site");
  EXPECT_EQ(get("ui", "/app.js").body, "APP");
  EXPECT_EQ(get("ui", "/%2e%2e/secret.txt").body, "INDEX");
  fs::current_path(before);
}

// The fallback page is held to the same rule as a requested file: an index that links to
// secret.txt is not sent, and the 404 stays empty. The fixture is built anew for each test, so the
// others keep their index.
TEST_F(StaticUi, AnIndexThatLinksOutIsNotServed) {
  fs::remove(ui_ / "index.html");
  fs::create_symlink(dir_.path() / "site" / "secret.txt", ui_ / "index.html");
  auto response = get(ui_.string(), "/nowhere");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
}

}  // namespace
}  // namespace zududor::network::gateway_admin
