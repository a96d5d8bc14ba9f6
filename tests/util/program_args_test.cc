// A program's command line: values are taken, help is answered, and options or extra words
// stop the program with its usage instead of becoming a folder or being dropped.
#include "util/program_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zududor::util {
namespace {

// Each case runs one argument list against a usage that allows two values or none, and compares
// the refusal, if there is one, with the expected status and text.
TEST(ProgramArgs, ValuesStartOptionsAndExtraWordsStopWithTheUsage) {
  const ProgramUsage two{"node", 2, "usage: node [DIR [ADDR]]\n"};
  const ProgramUsage none{"catalogue", 0, "usage: catalogue\n"};
  struct Case {
    const ProgramUsage* usage;
    std::vector<std::string> args;
    std::optional<int> status;  // nothing: the program starts
    std::string text;
  };
  // Help wins wherever it stands, even after an unknown option: "-x" then "--help" gives status 0.
  // A word starting with a dash is an option, including a lone "-", so a folder named "-dir" has
  // to be passed as "./-dir". With four words for two places, the message names the first surplus
  // word, "c", and counts two.
  const std::vector<Case> cases = {
      {&two, {}, std::nullopt, ""},
      {&two, {"/srv/db", "127.0.0.1:7000"}, std::nullopt, ""},
      {&two, {"./-dir"}, std::nullopt, ""},
      {&none, {}, std::nullopt, ""},
      {&two, {"--help"}, 0, "usage: node [DIR [ADDR]]\n"},
      {&two, {"/srv/db", "-h"}, 0, "usage: node [DIR [ADDR]]\n"},
      {&none, {"-x", "--help"}, 0, "usage: catalogue\n"},
      {&two, {"-x"}, 2, "node: unknown option \"-x\"\nusage: node [DIR [ADDR]]\n"},
      {&two, {"/srv/db", "--port=1"}, 2, "node: unknown option \"--port=1\"\nusage: node [DIR [ADDR]]\n"},
      {&two, {"-"}, 2, "node: unknown option \"-\"\nusage: node [DIR [ADDR]]\n"},
      {&two,
       {"a", "b", "c", "d"},
       2,
       "node: takes at most 2 arguments, was given 2 more: \"c\"\nusage: node [DIR [ADDR]]\n"},
      {&none, {"extra"}, 2, "catalogue: takes no arguments, was given \"extra\"\nusage: catalogue\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.usage->program + " " + testing::PrintToString(c.args);
    const std::optional<ArgsRefusal> refusal = check_program_args(*c.usage, c.args);
    // Asserted rather than expected, because the checks below read both optionals and need them to
    // agree on whether there is a refusal.
    ASSERT_EQ(refusal.has_value(), c.status.has_value()) << shown;
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, *c.status) << shown;
    // Requested help, status 0, belongs on standard output; the refusals with status 2 do not.
    EXPECT_EQ(refusal->to_stdout, *c.status == 0) << shown;
    EXPECT_EQ(refusal->text, c.text) << shown;
  }
}

}  // namespace
}  // namespace zududor::util
