// The management server as served on a socket: a request body is held to its size limit
// however it is framed (a length, chunks, or a content coding that expands it).
#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_admin/served_router.h"
#include "network/gateway_admin/request_bodies.h"

namespace zududor::network::gateway_admin {
namespace {

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string login_head(std::string_view framing) {
  return fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     "Content-Type: application/json\r\n{}\r\n",
                     framing);
}

std::string chunked(const std::string& body) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

TEST(ServedBodies, HeldToTheLimitHoweverFramed) {
  const ServedRouter router;
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  const std::string login = R"({"username":"ann","password":"pw"})";
  // One blank more than the limit: a body that is no JSON, so reading all of it would answer 400.
  const std::string over(kMaxBodyBytes + 1, ' ');
  const std::string at_limit(kMaxBodyBytes, ' ');

  // Chunks: one chunk of limit + 1 bytes, left unterminated. Read to its end it is too long;
  // a server that waited for the rest would instead answer when its read times out.
  Answer chunks_over = router.send(login_head("Transfer-Encoding: chunked\r\n") + fmt::format("{:x}\r\n", over.size()) + over);
  EXPECT_EQ(chunks_over.status, 413);
  EXPECT_EQ(chunks_over.body, too_long);

  // A compressed body that expands past the limit: a few kilobytes on the wire.
  const std::string bomb = gzip(over);
  ASSERT_LT(bomb.size(), 64u * 1024);
  Answer expanded = router.send(
      login_head(fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n", bomb.size())) + bomb);
  EXPECT_EQ(expanded.status, 413);
  EXPECT_EQ(expanded.body, too_long);

  // A plain length over the limit, as before.
  Answer length_over = router.send(login_head(fmt::format("Content-Length: {}\r\n", over.size())) + over);
  EXPECT_EQ(length_over.status, 413);
  EXPECT_EQ(length_over.body, too_long);

  // Within the limit, every framing is read whole.
  EXPECT_EQ(router.send(login_head("Transfer-Encoding: chunked\r\n") + chunked(login)).status, 200);
  const std::string small = gzip(login);
  EXPECT_EQ(router.send(login_head(fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n", small.size())) + small)
                .status,
            200);
  const std::string limit_gzip = gzip(at_limit);
  Answer exactly = router.send(
      login_head(fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n", limit_gzip.size())) + limit_gzip);
  EXPECT_EQ(exactly.status, 400);  // read whole: only blanks, so no JSON value
  EXPECT_TRUE(exactly.body.starts_with("Failed to parse the request body as JSON: ")) << exactly.body;
  EXPECT_EQ(router.send(login_head("Transfer-Encoding: chunked\r\n") + chunked(at_limit)).status, 400);
}

TEST(ServedBodies, AMethodWithoutHandlerReadsNoBody) {
  const ServedRouter router;
  // httplib reads the body of a PRI request, without bound, although nothing handles one. The
  // chunk is left unterminated: a server that read it would wait for the rest until its read
  // times out.
  const std::string over(kMaxBodyBytes + 1, ' ');
  Answer pri = router.send(fmt::format("PRI /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n",
                                       over.size()) +
                           over);
  EXPECT_EQ(pri.status, 405);
}

}  // namespace
}  // namespace zududor::network::gateway_admin
