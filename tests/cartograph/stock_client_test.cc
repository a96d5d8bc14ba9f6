// The catalogue service as a stock gRPC client sees it: python3-grpcio with messages that
// protoc generates from the protocol definition, nothing of this code base.
#include <gtest/gtest.h>

#include <cstdio>

#include "catalogue_fixture.h"
#include "common/shell_command.h"
#include "metadata/temp_dir.h"

namespace zududor::cartograph_testing {
namespace {

using test_support::run_command;

TEST(StockClientTest, PythonGrpcioSpeaksToTheCatalogue) {
  CatalogueMember member({});
  ASSERT_TRUE(member.wait_leader());
  metadata::fixtures::TempDir modules;
  const std::string source = ZUDUDOR_SOURCE_DIR;
  const auto [generated, generated_status] = run_command(
      "protoc -I " + source + "/proto --python_out=" + modules.path().string() + " " + source + "/proto/zududor.proto");
  ASSERT_EQ(generated_status, 0) << generated;

  const auto [output, status] = run_command("/usr/bin/python3 " + source + "/tests/cartograph/stock_client.py " +
                                            std::to_string(member.port()) + " " + modules.path().string());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "families: [('cf_system', 0), ('cf_user', 1)]\n"
            "empty op: INVALID_ARGUMENT True\n"
            "register by proposal: True ''\n"
            "register node: True\n"
            "shards: [(1, 'cf_system', 8, [7, 8], 0), (2, 'cf_user', 8, [7, 8], 0)]\n"
            "shard for key: True 2\n"
            "first item: True True True\n"
            "live item: {\"DeleteShard\":1} True True\n");
}

}  // namespace
}  // namespace zududor::cartograph_testing
