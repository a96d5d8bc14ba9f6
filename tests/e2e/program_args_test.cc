// The three programs as built, given options or words they do not take: they print their
// usage and stop at once, with nothing created and nothing served.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/db_test_util.h"
#include "network/cartograph/cartograph_program.h"
#include "network/gateway_admin/gateway_options.h"
#include "network/shardnode/data_server_options.h"
#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;

TEST(ProgramArguments, OptionsAndExtraWordsStopTheProgramsWithTheirUsage) {
  db::testing::TempDir dir;
  // Where a program that started anyway would listen; the log folder and the working folder
  // must stay empty.
  std::string settings;
  for (const char* name :
       {"META_SERVER", "RAFT_NODE_ID", "META_NODE_ID", "META_PEERS", "META_DATA_DIR", "GATEWAY_META"}) {
    settings += fmt::format("-u {} ", name);
  }
  for (const char* name : {"METRICS_ADDR", "META_ADDR", "GATEWAY_ADDR", "GATEWAY_MGMT_ADDR", "GATEWAY_REDIS_ADDR"}) {
    settings += fmt::format("{}={} ", name, loopback(free_port()));
  }
  const fs::path work = dir / "work";
  const fs::path logs = dir / "logs";
  fs::create_directories(work);

  struct Program {
    fs::path binary;
    util::ProgramUsage usage;
    std::vector<std::string> extra;  // one argument more than it takes
  };
  const std::vector<Program> programs = {
      {kShardnode, network::shardnode::shardnode_usage(), {"data", "127.0.0.1:1", "extra"}},
      {kCartograph, network::cartograph::cartograph_usage(), {"extra"}},
      {kGateway, network::gateway_admin::gateway_usage(), {"extra"}},
  };
  for (const Program& program : programs) {
    const std::string name = program.binary.filename().string();
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string out;
      std::string err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, program.usage.text, ""},
        {{"-h"}, 0, program.usage.text, ""},
        {{"-x"}, 2, "", name + ": unknown option \"-x\"\n" + program.usage.text},
        {program.extra, 2, "", ""},  // the problem line is checked in util's tests
    };
    for (const Case& c : cases) {
      const std::string shown = name + " " + testing::PrintToString(c.args);
      std::string args;
      for (const std::string& arg : c.args) args += " " + arg;
      // A program that started in spite of its arguments is killed after a while.
      const auto [output, status] = run_command(fmt::format(
          "(cd {} && env {} LOG_DIR={} ZUDUDOR_LOG=info timeout -s KILL 60 {}{} >{} 2>{})", work.string(), settings,
          logs.string(), program.binary.string(), args, (dir / "out").string(), (dir / "err").string()));
      EXPECT_EQ(status, c.status) << shown << "\n" << output;
      const std::string out = db::testing::read_file(dir / "out");
      const std::string err = db::testing::read_file(dir / "err");
      EXPECT_EQ(out, c.out) << shown;
      if (c.status == 0 || !c.err.empty()) {
        EXPECT_EQ(err, c.err) << shown;
      } else {
        EXPECT_TRUE(err.starts_with(name + ": takes ")) << shown << "\n" << err;
        EXPECT_TRUE(err.ends_with(program.usage.text)) << shown << "\n" << err;
      }
      EXPECT_TRUE(fs::is_empty(work)) << shown << ": " << fs::directory_iterator(work)->path();
      EXPECT_FALSE(fs::exists(logs)) << shown;
      fs::remove_all(work);
      fs::remove_all(logs);
      fs::create_directories(work);
    }
  }
}

}  // namespace
}  // namespace zududor::e2e
