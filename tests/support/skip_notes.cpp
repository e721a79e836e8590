// Why a test was skipped, kept where ctest shows it after the run: ctest
// prints a skipped test's own output only with -V.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class SkipNotes : public testing::EmptyTestEventListener {
  // Kept here: gtest holds its own lock while it reports a result.
  void OnTestStart(const testing::TestInfo &test) override {
    name_ = std::string(test.test_suite_name()) + "." + test.name();
  }

  void OnTestPartResult(const testing::TestPartResult &result) override {
    const char *log = std::getenv("BRELLUM_SKIP_LOG");
    if (log == nullptr || *log == '\0' || !result.skipped()) return;
    std::string reason = result.message();
    if (reason.empty()) reason = "no reason given";
    for (char &c : reason)
      if (c == '\n') c = ' ';
    // One short append per line: tests running side by side do not mix.
    const std::string line = name_ + ": " + reason + "\n";
    if (std::FILE *out = std::fopen(log, "a")) {
      std::fputs(line.c_str(), out);
      std::fclose(out);
    }
  }

  std::string name_;
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkipNotes);
  return true;
}();

}  // namespace
