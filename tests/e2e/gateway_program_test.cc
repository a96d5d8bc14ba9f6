// The `gateway` program as built, against a real `cartograph` process, with curl as the REST
// client: login and tokens, every management route with its guard and decoding refusals,
// status codes and JSON bodies, the static UI, the metrics page as promtool reads it,
// shutdown on SIGTERM and refusals of bad settings. The storage node is an in-process
// StatsNode registered in the catalogue like a real one, so the key-value routes, the
// statistics and the metrics poller reach a node over gRPC.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "gateway_admin/stats_node.h"
#include "network/grpc_service/endpoint.h"
#include "network/grpc_service/zududor_client.h"
#include "network/metadata_client/metadata_client.h"
#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absolute paths into the build tree named by ZUDUDOR_BINARY_DIR, so the tests start the programs
// built along with them and not whatever the PATH holds.
const fs::path kCartograph = fs::path(ZUDUDOR_BINARY_DIR) / "cartograph";
const fs::path kGateway = fs::path(ZUDUDOR_BINARY_DIR) / "gateway";

// Holds one gRPC channel from before the first test to after the last. The library counts its
// users and shuts down when the last one goes; with this channel alive, the clients and servers
// that each test creates and destroys do not make it stop and start again in between.
class KeepGrpcUp final : public ::testing::Environment {
 public:
  // Creating a channel does not connect it, and no call is made on this one, so nothing has to
  // listen on port 1.
  void SetUp() override { channel_ = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()); }
  void TearDown() override { channel_.reset(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};
// Runs during static initialisation, as an environment has to be registered before RUN_ALL_TESTS.
// GoogleTest takes ownership of the object and deletes it, so it must not be deleted here; the
// variable exists only for the sake of its initialiser.
[[maybe_unused]] ::testing::Environment* const kKeepGrpcUp = ::testing::AddGlobalTestEnvironment(new KeepGrpcUp);

// Polls the condition with 10 ms pauses until it holds or the limit has passed. The condition runs
// at least once, and the clock is read only after it failed, so a success that comes late still
// counts. A condition that itself blocks can push the wait beyond the limit.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns the bytes unchanged, carriage returns included, and an empty string when the file cannot
// be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Reply {
  // The HTTP status, or -1 when curl itself failed, for example because nothing listens on the
  // port yet.
  int status = 0;
  std::string content_type;
  std::string body;
  std::string headers;
};

// One request through curl.
class Curl {
 public:
  Curl(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {}

  // Assembles a shell command whose standard output is the status code alone, while body and
  // headers go to files that are read back into the Reply. Those files have fixed names in dir_,
  // so requests in one directory must not overlap; a Reply already returned keeps its own copy.
  // Path, token and content type stand in single quotes and must not contain one.
  Reply request(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                const std::optional<std::string>& token = {}, const std::string& content_type = "application/json",
                const std::vector<std::string>& extra = {}) {
    const fs::path body_file = dir_ / "request", out = dir_ / "response", head = dir_ / "headers";
    // -g turns off curl's own reading of brackets and braces in the URL. The doubled braces are
    // fmt's escape: curl sees %{http_code}.
    std::string command = fmt::format("curl -s -g -o {} -D {} -w '%{{http_code}}' ", out.string(), head.string());
    // HEAD needs -I: with -X HEAD curl would only change the word it sends and then wait for a
    // body that never comes.
    command += method == "HEAD" ? "-I " : fmt::format("-X {} ", method);
    if (body) {
      // The body travels in a file because it may hold quotes or be over 2 MiB, too long for a
      // command line. The temporary stream closes at the end of this statement, so the file is
      // complete before curl opens it; --data-binary then sends it without touching line ends.
      std::ofstream(body_file, std::ios::binary) << *body;
      command += fmt::format("--data-binary @{} ", body_file.string());
      // With an empty content_type no header is given here, and curl labels a body with its own
      // form type.
      if (!content_type.empty()) command += fmt::format("-H 'Content-Type: {}' ", content_type);
    }
    // No token means no Authorization header at all, which the gateway answers differently from a
    // token it cannot read.
    if (token) command += fmt::format("-H 'Authorization: Bearer {}' ", *token);
    for (const std::string& e : extra) command += e + " ";
    command += fmt::format("'http://127.0.0.1:{}{}'", port_, path);
    const auto [code, status] = run_command(command);
    Reply reply;
    // A failed curl must not pass for an HTTP answer: -1 equals no status a test expects, and lets
    // callers poll a gateway that is still starting.
    reply.status = status == 0 ? std::atoi(code.c_str()) : -1;
    reply.body = read_file(out);
    reply.headers = read_file(head);
    std::smatch type;
    // Header names may come in either case. The group stops before the carriage return, so
    // content_type compares equal to a plain string.
    if (std::regex_search(reply.headers, type, std::regex("[Cc]ontent-[Tt]ype: ([^\r\n]*)"))) reply.content_type = type[1];
    return reply;
  }

  // Logs in and returns the bare token, or an empty string after recording a failure; ASSERT
  // macros cannot be used in a function that returns a value, so the test goes on. Name and
  // password are put into the JSON unescaped and must hold no quotes or backslashes.
  std::string login(const std::string& user, const std::string& password) {
    Reply r = request("POST", "/api/v1/auth/login", fmt::format(R"({{"username":"{}","password":"{}"}})", user, password));
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch token;
    // The whole body has to match, so a reply with any field besides the token fails. When it does
    // not match, token is left with size 0 and the line below returns the empty string.
    EXPECT_TRUE(std::regex_match(r.body, token, std::regex(R"re(\{"token":"([^"]+)"\})re"))) << r.body;
    return token.size() > 1 ? token[1].str() : "";
  }

 private:
  fs::path dir_;
  int port_;
};

// Compared in full, so a reply that lacks the charset fails.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

// One cartograph, one storage node registered in it, and a gateway in front.
class GatewaySystem {
 public:
  // Brings the system up in the order of its dependencies: catalogue, node registration, UI files,
  // then the gateway, and returns once the gateway answers over HTTP. Entries of extra_env replace
  // the defaults below. Failures here are recorded with EXPECT, as a constructor cannot leave
  // through ASSERT.
  explicit GatewaySystem(std::map<std::string, std::optional<std::string>> extra_env = {}) {
    meta_port_ = free_port();
    // Port 0 for METRICS_ADDR lets the system choose a free port, so the programs of one system do
    // not compete for a fixed one.
    cartograph_.emplace(kCartograph,
                        std::map<std::string, std::optional<std::string>>{
                            {"META_ADDR", fmt::format("127.0.0.1:{}", meta_port_)},
                            {"METRICS_ADDR", "127.0.0.1:0"},
                            {"META_DATA_DIR", std::nullopt},
                            {"LOG_DIR", std::nullopt}},
                        dir_.path() / "cartograph.log");
    catalogue_ = network::metadata_client::MetadataClient::connect(meta_url()).value().client;
    // The node registers like a storage node; the catalogue's families get their first shard.
    EXPECT_TRUE(eventually([&] { return catalogue_->register_node({1, node_.address(), "127.0.0.1:1"}).has_value(); }));

    ui_ = dir_.path() / "ui";
    fs::create_directories(ui_);
    std::ofstream(ui_ / "index.html") << "<html>UI</html>";
    // Lies next to the UI directory, not in it: the static UI test asks for it through encoded
    // parent paths and must not get it.
    std::ofstream(dir_.path() / "secret.txt") << "SECRET";
    mgmt_port_ = free_port();
    grpc_port_ = free_port();
    redis_port_ = free_port();
    // The blanks around bob's fields are deliberate: the login test signs in as "bob" with "pw"
    // and so checks that they are trimmed.
    std::map<std::string, std::optional<std::string>> env = {
        {"GATEWAY_ADDR", fmt::format("127.0.0.1:{}", grpc_port_)},
        {"GATEWAY_META", meta_url()},
        {"GATEWAY_MGMT_ADDR", fmt::format("127.0.0.1:{}", mgmt_port_)},
        {"GATEWAY_REDIS_ADDR", fmt::format("127.0.0.1:{}", redis_port_)},
        {"GATEWAY_UI_DIR", ui_.string()},
        {"GATEWAY_USERS", "admin:s3cret:admin, bob : pw : user"},
        {"GATEWAY_JWT_SECRET", "e2e-secret"},
        {"METRICS_ADDR", "127.0.0.1:0"},
        {"LOG_DIR", std::nullopt},
        {"ZUDUDOR_LOG", "info"}};
    // Runs after the defaults are filled in, so the caller's entry wins. An entry of std::nullopt
    // replaces a default too, which is how a test starts the gateway without users or secret.
    for (auto& [name, value] : extra_env) env[name] = value;
    gateway_.emplace(kGateway, env, dir_.path() / "gateway.log");
    curl_.emplace(dir_.path(), mgmt_port_);
    // The raw metrics route answers without a token, so it can show readiness before any login.
    // Until the port is open curl fails, the status is -1 and the loop goes on.
    EXPECT_TRUE(eventually([&] { return curl_->request("GET", "/api/v1/metrics/raw").status == 200; }))
        << gateway_->log();
  }

  std::string meta_url() const { return fmt::format("http://127.0.0.1:{}", meta_port_); }
  int grpc_port() const { return grpc_port_; }
  int redis_port() const { return redis_port_; }
  Curl& curl() { return *curl_; }
  ProgramProcess& gateway() { return *gateway_; }
  network::gateway_admin::testing::ServedStatsNode& node() { return node_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // Members are destroyed in reverse order, which matters here: the gateway goes before the
  // catalogue client, the cartograph process and the node it talks to, and the directory holding
  // their logs goes last.
  db::testing::TempDir dir_;
  int meta_port_ = 0, mgmt_port_ = 0, grpc_port_ = 0, redis_port_ = 0;
  network::gateway_admin::testing::ServedStatsNode node_;
  std::optional<ProgramProcess> cartograph_;
  std::shared_ptr<network::metadata_client::MetadataClient> catalogue_;
  fs::path ui_;
  std::optional<ProgramProcess> gateway_;
  std::optional<Curl> curl_;
};


TEST(GatewayProgram, LoginTokensAndUserAdministration) {
  GatewaySystem system;
  Curl& c = system.curl();
  // A wrong password and an unknown name must get the same answer, so that a caller cannot learn
  // which names exist.
  for (const auto& [user, password] : {std::pair{"admin", "wrong"}, std::pair{"nobody", "s3cret"}}) {
    Reply r = c.request("POST", "/api/v1/auth/login", fmt::format(R"({{"username":"{}","password":"{}"}})", user, password));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "invalid credentials");
    EXPECT_EQ(r.content_type, kText);
  }
  const std::string admin = c.login("admin", "s3cret");
  const std::string bob = c.login("bob", "pw");  // the entry's fields were trimmed

  Reply users = c.request("GET", "/api/v1/admin/users", {}, admin);
  EXPECT_EQ(users.status, 200);
  EXPECT_EQ(users.content_type, kJson);
  EXPECT_NE(users.body.find(R"({"username":"bob","role":"user"})"), std::string::npos) << users.body;
  // The listing may give names and roles, but no trace of a password hash.
  EXPECT_EQ(users.body.find("pbkdf2"), std::string::npos);

  // Role names are matched with their case: "Admin" is refused, not read as "admin".
  Reply capital = c.request("POST", "/api/v1/admin/users", R"({"username":"carol","password":"x","role":"Admin"})", admin);
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.body, "role must be 'admin' or 'user'");
  // The blank in the name and the empty password are both accepted. The blank matters further
  // down, where the path has to carry it as %20.
  Reply created = c.request("POST", "/api/v1/admin/users", R"({"username":"carol lee","password":"","role":"user"})", admin);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "");
  const std::string carol = c.login("carol lee", "");
  EXPECT_EQ(c.request("GET", "/api/v1/admin/users", {}, carol).status, 403);
  EXPECT_EQ(c.request("GET", "/api/v1/admin/users", {}, bob).body, "admin role required");
  EXPECT_EQ(c.request("GET", "/api/v1/admin/users").body, "missing Authorization header");

  // The path segment is decoded before the lookup, as the second answer shows by naming 'carol
  // lee'. Deleting twice is an error, not a silent success.
  EXPECT_EQ(c.request("DELETE", "/api/v1/admin/users/carol%20lee", {}, admin).status, 204);
  Reply again = c.request("DELETE", "/api/v1/admin/users/carol%20lee", {}, admin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "user 'carol lee' not found");
  // A token outlives its user's removal.
  EXPECT_EQ(c.request("POST", "/api/v1/kv/get", R"({"cf":1,"key":"k"})", carol).status, 200);

  // With a secret configured, the gRPC service wants a token and takes the REST login's.
  EXPECT_NE(system.gateway().log().find("JWT authentication enabled on gRPC gateway."), std::string::npos);
  // This client speaks gRPC to the gateway itself. The same put is sent twice, first without and
  // then with bob's token, so the token alone accounts for the different outcome.
  auto endpoint = network::grpc_service::configured_endpoint(fmt::format("http://127.0.0.1:{}", system.grpc_port()));
  network::grpc_service::ZududOrClient grpc(std::make_shared<network::grpc_service::EndpointChannel>(endpoint.value()));
  PutRequest put;
  put.set_cf(1);
  put.set_key("g");
  put.set_value("1");
  auto refused = grpc.put(put);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(grpc.put(put, nullptr, {{"authorization", "Bearer " + bob}}).has_value());
  // So does the Redis front end's AUTH.
  const std::string redis = fmt::format("redis-cli -p {} ", system.redis_port());
  EXPECT_NE(run_command(redis + "GET g").first.find("NOAUTH"), std::string::npos);
  // Reads the key that the gRPC put stored in family 1, with the same token as password, so one
  // login serves all three endpoints. The option keeps redis-cli's warning about passwords on the
  // command line out of the output.
  const auto [value, status] = run_command(redis + "-a " + bob + " --no-auth-warning GET g");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(value, "1\n");
}

// Several cases carry more than one fault, and so pin which check answers first. Without a token,
// a wrong content type still gives 415, broken JSON 400 and a bad shard id 400; only a request
// that decodes gets as far as 401.
TEST(GatewayProgram, GuardAndDecodingRefusals) {
  GatewaySystem system;
  Curl& c = system.curl();
  const std::string bob = c.login("bob", "pw");
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::optional<std::string> token;
    std::string content_type;
    int status;
    std::string message;
  };
  // The positions in the messages count from 1. In {"cf":1,"key" the input ends after 13
  // characters, hence column 13; in {"cf":-1 the number ends at the eighth, hence column 8.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/kv/get", R"({"cf":1,"key":"k"})", std::nullopt, "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/v1/kv/put", R"({"cf":1,"key")", std::nullopt, "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 13"},
      {"POST", "/api/v1/kv/put", R"({"cf":1,"key":"k","value":"v"})", std::nullopt, "application/json", 401,
       "missing Authorization header"},
      {"POST", "/api/v1/kv/get", R"({"cf":-1,"key":"k"})", bob, "application/json", 422,
       "Failed to deserialize the JSON body into the target type: cf: invalid value: integer `-1`, expected u32 at "
       "line 1 column 8"},
      {"POST", "/api/v1/kv/get", R"({"cf":1,"key":"k"})", "bad", "application/json", 401, "invalid JWT: "},
      {"POST", "/api/v1/admin/shards/abc/split", R"({"split_key_hex":"00"})", std::nullopt, "application/json", 400,
       "Invalid URL: Cannot parse `abc` to a `u64`"},
      {"POST", "/api/v1/admin/column-families", R"({"name":"x"})", bob, "application/json", 403,
       "admin role required"},
      {"GET", "/api/v1/admin/stats", std::nullopt, bob, "", 403, "admin role required"},
  };
  for (const Case& k : cases) {
    Reply r = c.request(k.method, k.path, k.body, k.token, k.content_type);
    EXPECT_EQ(r.status, k.status) << k.path << " " << r.body;
    // Only the beginning is compared, because the JWT refusal goes on with a reason after its
    // colon.
    EXPECT_TRUE(r.body.starts_with(k.message)) << k.path << " " << r.body;
    EXPECT_EQ(r.content_type, kText) << k.path;
  }
  // Sent without a token and still answered with 405: the method is checked before the guard. The
  // headers name the methods the route takes, with HEAD coming along with GET.
  Reply wrong_method = c.request("DELETE", "/api/v1/admin/users");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body, "");
  EXPECT_NE(wrong_method.headers.find("GET,HEAD,POST"), std::string::npos) << wrong_method.headers;

  // One byte over the limit of 2 MiB, 2097153 in all. The content is only blanks, so a 400 here
  // would mean that the body had been read and parsed instead of refused for its size.
  Reply too_big = c.request("POST", "/api/v1/kv/put", std::string(2 * 1024 * 1024 + 1, ' '), bob);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");
  // Exactly the limit is read (and then fails as JSON: only blanks).
  EXPECT_EQ(c.request("POST", "/api/v1/kv/put", std::string(2 * 1024 * 1024, ' '), bob).status, 400);

  Reply head = c.request("HEAD", "/api/v1/metrics/raw");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, "text/plain; version=0.0.4; charset=utf-8");
}

// One long sequence over the family "docs": created, written to, split, dropped. Changes reach the
// gateway's replica through a stream, so views that depend on a change are polled instead of read
// once.
TEST(GatewayProgram, CatalogueViewsChangesAndKeyValues) {
  GatewaySystem system;
  Curl& c = system.curl();
  const std::string admin = c.login("admin", "s3cret");
  const std::string bob = c.login("bob", "pw");

  Reply status = c.request("GET", "/api/v1/admin/status", {}, admin);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, fmt::format(R"({{"status":"ok","version":"0.1.0","meta_addr":"{}"}})", system.meta_url()));
  // The replica fills from the change stream: the node and its shards of cf_system and cf_user.
  ASSERT_TRUE(eventually([&] {
    return c.request("GET", "/api/v1/admin/nodes", {}, admin).body ==
           fmt::format(R"([{{"node_id":1,"data_addr":"{}","raft_addr":"127.0.0.1:1","leader_shard_count":2}}])",
                       system.node().address());
  }));

  Reply created = c.request("POST", "/api/v1/admin/column-families", R"({"name":"docs"})", admin);
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, R"({"name":"docs","cf_id":2,"created_at":0,"cf_type":1})");
  Reply exists = c.request("POST", "/api/v1/admin/column-families", R"({"name":"docs"})", admin);
  // Repeated until the replica knows the family and the gateway answers 409; only then is the
  // message compared. The refused attempts use up no id: docs has 2, and the family created next
  // gets 3.
  ASSERT_TRUE(eventually([&] {
    exists = c.request("POST", "/api/v1/admin/column-families", R"({"name":"docs"})", admin);
    return exists.status == 409;
  }));
  EXPECT_EQ(exists.body, "column family 'docs' already exists");
  // A second family created at once gets its own id from the catalogue.
  Reply second = c.request("POST", "/api/v1/admin/column-families", R"({"name":"logs"})", admin);
  EXPECT_EQ(second.body, R"({"name":"logs","cf_id":3,"created_at":0,"cf_type":1})");

  // Empty start and end keys mean a shard over the whole key range. The group captures the shard's
  // id, which the catalogue assigns and the split requests need.
  std::regex docs_shard(R"re(\{"id":(\d+),"cf":"docs","start_key":"","end_key":"","leader_node":1,"replicas":\[1\],"status":"Normal","epoch":0\})re");
  std::smatch shard;
  std::string shards;
  ASSERT_TRUE(eventually([&] {
    shards = c.request("GET", "/api/v1/admin/shards", {}, admin).body;
    return std::regex_search(shards, shard, docs_shard);
  })) << shards;
  // Copied out at once: the match holds iterators into the string shards, which the polls below
  // overwrite.
  const std::string docs_id = shard[1];
  std::string families = c.request("GET", "/api/v1/admin/column-families", {}, admin).body;
  // The creation time of docs is left open here, while cf_user is compared with its 0.
  EXPECT_NE(families.find(R"("name":"docs","cf_id":2,"created_at":)"), std::string::npos) << families;
  EXPECT_NE(families.find(R"({"name":"cf_user","cf_id":1,"created_at":0,"cf_type":1})"), std::string::npos);
  EXPECT_EQ(c.request("GET", "/api/v1/admin/vector-indexes", {}, admin).body, "[]");
  EXPECT_EQ(c.request("GET", "/api/v1/admin/graph-indexes", {}, admin).body, "[]");

  // Key-values through the gateway's routing to the node.
  EXPECT_EQ(c.request("POST", "/api/v1/kv/get", R"({"cf":2,"key":"a"})", bob).body, R"({"found":false,"value":null})");
  EXPECT_EQ(c.request("POST", "/api/v1/kv/put", R"({"cf":2,"key":"a","value":"héllo"})", bob).status, 204);
  // A merge appends to the stored value: "héllo" and "!" give "héllo!", read back below. The
  // accented letter checks that UTF-8 text comes through JSON and storage unchanged.
  EXPECT_EQ(c.request("POST", "/api/v1/kv/merge", R"({"cf":2,"key":"a","value":"!"})", bob).status, 204);
  // A request may also be an array with its fields in order, cf then key. The string "2" is not
  // taken for a number and gives 422; the number 2 is accepted.
  Reply got = c.request("POST", "/api/v1/kv/get", R"(["2","a"])", bob);
  EXPECT_EQ(got.status, 422);
  got = c.request("POST", "/api/v1/kv/get", R"([2,"a"])", bob);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"found":true,"value":"héllo!"})");
  EXPECT_EQ(c.request("POST", "/api/v1/kv/delete", R"({"cf":2,"key":"a"})", bob).status, 204);
  EXPECT_EQ(c.request("POST", "/api/v1/kv/get", R"({"cf":2,"key":"a"})", bob).body, R"({"found":false,"value":null})");
  // A family the gateway cannot route to is reported as 502, unlike an absent key, which is an
  // ordinary answer with found false.
  Reply unknown = c.request("POST", "/api/v1/kv/get", R"({"cf":99,"key":"a"})", bob);
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, "unknown column family id 99");

  // Splits: the key must lie strictly inside the shard.
  const std::string split = "/api/v1/admin/shards/" + docs_id + "/split";
  Reply odd = c.request("POST", split, R"({"split_key_hex":"abc"})", admin);
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(odd.body, "invalid split_key_hex: Odd number of digits");
  EXPECT_EQ(c.request("POST", split, R"({"split_key_hex":"zz"})", admin).body,
            "invalid split_key_hex: Invalid character 'z' at position 0");
  // An empty key is where the unbounded range begins, and a split there would leave an empty left
  // half.
  Reply outside = c.request("POST", split, R"({"split_key_hex":""})", admin);
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, "split key \"\" is not strictly inside the range [-inf, +inf) of shard " + docs_id);
  EXPECT_EQ(c.request("POST", "/api/v1/admin/shards/999999/split", R"({"split_key_hex":"6d"})", admin).status, 404);
  // Upper-case hex digits are accepted; the listing below shows the key in lower case.
  EXPECT_EQ(c.request("POST", split, R"({"split_key_hex":"6D"})", admin).status, 204);
  ASSERT_TRUE(eventually([&] {
    shards = c.request("GET", "/api/v1/admin/shards", {}, admin).body;
    return shards.find(R"("cf":"docs","start_key":"6d","end_key":"")") != std::string::npos &&
           shards.find(R"("cf":"docs","start_key":"","end_key":"6d")") != std::string::npos;
  })) << shards;
  // After the split the old id keeps the lower half, up to 6d. The key 70 was inside the shard
  // before and now lies past its end, so the same id refuses it.
  Reply beyond = c.request("POST", split, R"({"split_key_hex":"70"})", admin);
  EXPECT_EQ(beyond.status, 400);
  EXPECT_EQ(beyond.body, "split key 70 is not strictly inside the range [-inf, 6d) of shard " + docs_id);

  // Leadership moves are refused: the Raft group cannot carry them out.
  Reply transfer = c.request("POST", "/api/v1/admin/shards/" + docs_id + "/transfer-leader", R"({"new_leader":1})", admin);
  // Refused even though node 1 already leads the shard.
  EXPECT_EQ(transfer.status, 501);
  EXPECT_TRUE(transfer.body.starts_with("leader transfer is not supported: ")) << transfer.body;
  // With a single node there is nowhere to move a shard, so the answer is a success with 0 moves.
  Reply balanced = c.request("POST", "/api/v1/admin/cluster/rebalance", {}, admin);
  EXPECT_EQ(balanced.status, 200);
  EXPECT_EQ(balanced.body, R"({"moves":0,"message":"cluster is already balanced"})");

  // A built-in family stays: dropped, it would take the system's records out of reach.
  for (const char* built_in : {"cf_system", "cf_user"}) {
    Reply kept = c.request("DELETE", fmt::format("/api/v1/admin/column-families/{}", built_in), {}, admin);
    EXPECT_EQ(kept.status, 400);
    EXPECT_EQ(kept.body, fmt::format("column family '{}' is built in and cannot be dropped", built_in));
  }
  EXPECT_NE(c.request("GET", "/api/v1/admin/column-families", {}, admin).body.find(R"("name":"cf_user")"),
            std::string::npos);

  // Dropping a family drops its shards.
  EXPECT_EQ(c.request("DELETE", "/api/v1/admin/column-families/docs", {}, admin).status, 204);
  ASSERT_TRUE(eventually([&] {
    shards = c.request("GET", "/api/v1/admin/shards", {}, admin).body;
    return shards.find(R"("cf":"docs")") == std::string::npos;
  })) << shards;
  // Asked once, without polling, because the wait above has already seen the drop arrive in the
  // replica.
  EXPECT_EQ(c.request("GET", "/api/v1/admin/column-families", {}, admin).body.find(R"("docs")"), std::string::npos);
}

TEST(GatewayProgram, StatisticsMetricsAndTheStaticUi) {
  GatewaySystem system;
  Curl& c = system.curl();
  const std::string admin = c.login("admin", "s3cret");
  // The node reports id 7 although it registered as 1, so the id in the answers shows that they
  // come from the node's own report and not from the catalogue.
  GetNodeStatsResponse stats = network::gateway_admin::testing::counters(7, 10);
  stats.set_cpu_usage_percent(12.5);
  stats.set_memory_used_bytes(100);
  stats.set_memory_total_bytes(1000);
  ShardStatsProto* shard = stats.add_shard_stats();
  shard->set_shard_id(4);
  CfStatsProto* cf = shard->add_cf_stats();
  cf->set_cf_id(1);
  cf->set_cf_name("cf_user");
  // The gateway adds up memtable and SST figures: 100 + 900 bytes give memory_bytes 1000, and 5 +
  // 7 entries give key_count 12. With one family on one node, the totals at the top of the body
  // are the same numbers.
  cf->set_memtable_memory_bytes(100);
  cf->set_sst_total_bytes(900);
  cf->set_memtable_entry_count(5);
  cf->set_sst_entry_count(7);
  cf->set_cf_type(1);
  VectorIndexStatsProto* index = stats.add_vector_index_stats();
  index->set_index_name("v");
  index->set_index_type("Hnsw");
  index->set_dim(3);
  index->set_num_vectors(9);
  system.node().node->set_stats(stats);

  std::string body;
  ASSERT_TRUE(eventually([&] {
    body = c.request("GET", "/api/v1/admin/stats", {}, admin).body;
    return body.find(R"("node_id":7)") != std::string::npos;
  })) << body;
  // Compared as one string, so the order of the fields is fixed as well as their values.
  EXPECT_EQ(body,
            R"({"total_memory_bytes":1000,"total_keys":12,"total_cpu_usage_percent":12.5,"total_memory_used_bytes":100,)"
            R"("total_memory_total_bytes":1000,"total_disk_used_bytes":0,"total_disk_total_bytes":0,"nodes":[{"node_id":7,)"
            R"("cpu_usage_percent":12.5,"memory_used_bytes":100,"memory_total_bytes":1000,"disk_used_bytes":0,)"
            R"("disk_total_bytes":0,"wal_file_size_bytes":0,"shards":[{"shard_id":4,"cf_stats":[{"cf_id":1,)"
            R"("cf_name":"cf_user","memory_bytes":1000,"key_count":12,"sst_file_count":0,"sst_total_bytes":900,)"
            R"("cf_type":1}]}]}],"vector_indexes":[{"index_name":"v","index_type":"Hnsw","dim":3,"num_vectors":9,)"
            R"("node_id":7}]})");

  // The poller publishes the node's counters on the raw metrics route within a few cycles.
  std::string metrics;
  ASSERT_TRUE(eventually([&] {
    metrics = c.request("GET", "/api/v1/metrics/raw").body;
    // The line breaks on both sides make the match a whole sample line; without the last one, a
    // value such as 200 would pass too.
    return metrics.find("\nzududor_block_cache_hits_total 20\n") != std::string::npos;
  })) << metrics;
  // Optional: on a machine without promtool at this path the format check is left out and the test
  // still passes.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    std::ofstream(system.dir() / "scrape") << metrics;
    const auto [complaints, checked] =
        run_command(fmt::format("/usr/bin/promtool check metrics < {}", (system.dir() / "scrape").string()));
    EXPECT_EQ(checked, 0) << complaints;
    EXPECT_EQ(complaints, "");
  }

  Reply page = c.request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>UI</html>");
  // Paths that match no route or file get the index page, but with status 404; a trailing slash is
  // enough to miss a route. The last two encode a parent directory and would give SECRET if they
  // were followed out of the UI directory.
  for (const char* path : {"/some/route", "/api/v1/admin/status/", "/api/v1/nope", "/%2e%2e/secret.txt",
                           "/..%2fsecret.txt"}) {
    Reply r = c.request("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "<html>UI</html>") << path;
  }
  EXPECT_EQ(c.request("POST", "/some/route", "{}").status, 405);
}

TEST(GatewayProgram, SigtermShutsDownCleanly) {
  GatewaySystem system;
  system.gateway().signal(SIGTERM);
  const std::optional<int> status = system.gateway().wait(60s);
  // An empty result means that the gateway had not ended within the minute; it has to be ruled out
  // before the value is read.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << system.gateway().log();
  // Read only after the process has ended, so the closing lines are in it.
  const std::string log = system.gateway().log();
  EXPECT_NE(log.find("Received SIGTERM, shutting down\u2026"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] gateway: Gateway shut down cleanly."), std::string::npos) << log;
  EXPECT_NE(log.find("ZududOR Gateway starting  grpc="), std::string::npos) << log;
}

// Started with neither users nor a secret. REST logins still work and still yield a token, while
// the gRPC side runs without authentication, and the log has to say so for each setting.
TEST(GatewayProgram, DefaultsWarnWhileInUse) {
  GatewaySystem system({{"GATEWAY_USERS", std::nullopt}, {"GATEWAY_JWT_SECRET", std::nullopt}});
  const std::string admin = system.curl().login("admin", "vorpk");
  EXPECT_FALSE(admin.empty());
  const std::string log = system.gateway().log();
  EXPECT_NE(log.find("the default administrator admin:vorpk can log in"), std::string::npos) << log;
  EXPECT_NE(log.find("GATEWAY_JWT_SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("auth=disabled"), std::string::npos) << log;
}

TEST(GatewayProgram, BadSettingsExitWithStatusOne) {
  db::testing::TempDir dir;
  const int taken_port = free_port();
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(taken_port));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The socket stays open until the end of the test, so every attempt to listen on taken_port
  // finds it occupied.
  ASSERT_EQ(::listen(busy, 4), 0);
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  // One management address serves all cases, which works because each gateway has to end before
  // the next one starts.
  const std::string free_addr = fmt::format("127.0.0.1:{}", free_port());
  // Addresses are taken literally: a host name, a leading blank and an empty value are each
  // refused, and an empty value does not fall back to a default. A taken port gives a different
  // message for the management and the gRPC listener.
  const std::vector<Case> cases = {
      {{{"GATEWAY_MGMT_ADDR", "localhost:9380"}}, "Error: invalid socket address syntax"},
      {{{"GATEWAY_MGMT_ADDR", " 127.0.0.1:9380"}}, "Error: invalid socket address syntax"},
      {{{"GATEWAY_ADDR", ""}}, "Error: invalid socket address syntax"},
      {{{"GATEWAY_META", "http://[bad"}}, "Error: "},
      {{{"GATEWAY_MGMT_ADDR", fmt::format("127.0.0.1:{}", taken_port)}}, "Error: Address already in use"},
      {{{"GATEWAY_ADDR", fmt::format("127.0.0.1:{}", taken_port)}}, "Error: transport error"},
      {{{"GATEWAY_REDIS_MAX_CLIENTS", "many"}},
       R"(Error: invalid GATEWAY_REDIS_MAX_CLIENTS: "many" is not a decimal number from 1 to 1000000)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh set for each case, so that one case's bad value does not carry over into the next.
    std::map<std::string, std::optional<std::string>> env = {
        {"GATEWAY_ADDR", fmt::format("127.0.0.1:{}", free_port())}, {"GATEWAY_MGMT_ADDR", free_addr},
        {"GATEWAY_REDIS_ADDR", "127.0.0.1:0"}, {"GATEWAY_META", "http://127.0.0.1:1"},
        {"METRICS_ADDR", "127.0.0.1:0"}, {"LOG_DIR", std::nullopt}, {"GATEWAY_USERS", "a:b:admin"}};
    for (const auto& [name, value] : cases[i].env) env[name] = value;
    // Each case logs to its own file; in a shared one, an earlier case's error could satisfy a
    // later check.
    ProgramProcess gateway(kGateway, env, dir.path() / fmt::format("bad{}.log", i));
    // Compared as an optional, so a gateway that accepted the bad setting and is still running
    // fails here just like one with another exit status.
    EXPECT_EQ(gateway.wait(60s), std::optional<int>(1)) << gateway.log();
    EXPECT_NE(gateway.log().find(cases[i].error), std::string::npos) << gateway.log();
  }
  ::close(busy);
}

}  // namespace
}  // namespace zududor::e2e
