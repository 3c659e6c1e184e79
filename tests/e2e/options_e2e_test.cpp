// Option errors and help requests of the real binary: standard error and exit status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "harness.hpp"
#include "udpserver/options.hpp"

namespace e2e {
namespace {

TEST(Options, ErrorsAndHelpGoToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string errorLine;
  } cases[] = {
      {{"-tcpport", "1", "-nosuch", "-udpport", "2"}, "flag provided but not defined: -nosuch\n"},
      {{"-h"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    Server s(c.arguments, false);
    EXPECT_EQ(s.stderrText(), c.errorLine + usageText(UDPSERVER_BIN));
    auto status = s.waitExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_FALSE(s.nextLine(100ms).has_value());
  }
}

}  // namespace
}  // namespace e2e
