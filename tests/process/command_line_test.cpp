/*
 * Checks that a Windows command line quotes just the arguments that need it, so that splitting it
 * gives the same list back.
 */
#include "process/command_line.h"

#include <gtest/gtest.h>

namespace {

using process::windows_command_line;

TEST(WindowsCommandLine, QuotesAsTheCRuntimeSplitsAgain) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  // A backslash is doubled only before a quote: the trailing one doubles, a\\b c stays.
  const Case cases[] = {
      {{"C:\\a\\b.exe", "/VERYSILENT"}, "C:\\a\\b.exe /VERYSILENT"},
      {{"C:\\Program Files\\x.exe", ""}, "\"C:\\Program Files\\x.exe\" \"\""},
      {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      {{"p", "C:\\dir with space\\"}, "p \"C:\\dir with space\\\\\""},
      {{"p", "a\\\\b c"}, "p \"a\\\\b c\""},
      {{"p", "no\\quote"}, "p no\\quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line);
}

}  // namespace
