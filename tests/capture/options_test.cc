/*
 * Checks the agent's command line and the way old dump files are moved aside at start. The
 * command-line tests send argument lists through parse() to parse_options and compare the
 * resulting command_line, or expect none for a bad list. The dump-file tests work in a temporary
 * directory of their own: they lay out files, call save_dumpfile and then look at both the names
 * left on disk and the lines logged, which a hook collects in a vector shared by these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/dumpfile.h"
#include "capture/options.h"
#include "common/base/debug_log.h"
#include "tests/support/temp_path.h"

namespace {

// Builds a writable argv ended by a null pointer, as main gets it; the null is not counted in
// argc. The strings die on return, so nothing in the result may point into them. It runs many
// times in one process, so parse_options must not carry on from where an earlier scan stopped.
std::optional<command_line> parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data());
}

// A later -c replaces an earlier one, and a single stray argument is tolerated before or after the
// options, but two are refused. An unknown option or one without its value is refused too. In
// refused rows the remaining columns are only filler.
TEST(CommandLine, OptionsAndStrayArguments) {
  struct {
    std::vector<std::string> args;
    bool ok;
    const char* config;
    bool debug_foreground;
    bool detach_wanted;
    const char* offline;  // null: no -r
  } cases[] = {
      {{"tolleth"}, true, "/etc/billing.conf", false, true, nullptr},
      {{"tolleth", "-c", "/a.conf"}, true, "/a.conf", false, true, nullptr},
      {{"tolleth", "-c", "/a.conf", "-c", "/b.conf"}, true, "/b.conf", false, true, nullptr},
      {{"tolleth", "-c/a.conf"}, true, "/a.conf", false, true, nullptr},
      {{"tolleth", "-d"}, true, "/etc/billing.conf", true, true, nullptr},
      {{"tolleth", "-D"}, true, "/etc/billing.conf", false, false, nullptr},
      {{"tolleth", "-dD", "-c", "x"}, true, "x", true, false, nullptr},
      {{"tolleth", "stray"}, true, "/etc/billing.conf", false, true, nullptr},
      {{"tolleth", "-D", "stray"}, true, "/etc/billing.conf", false, false, nullptr},
      {{"tolleth", "stray", "-D"}, true, "/etc/billing.conf", false, false, nullptr},
      {{"tolleth", "-r", "frames.pcap"}, true, "/etc/billing.conf", false, true, "frames.pcap"},
      {{"tolleth", "-r", ""}, true, "/etc/billing.conf", false, true, ""},
      {{"tolleth", "one", "two"}, false, "", false, false, nullptr},
      {{"tolleth", "-x"}, false, "", false, false, nullptr},
      {{"tolleth", "-c"}, false, "", false, false, nullptr},
      {{"tolleth", "-r"}, false, "", false, false, nullptr},
      {{"tolleth", "-D", "-c", "a", "b", "c"}, false, "", false, false, nullptr},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    testing::internal::CaptureStderr();  // getopt's own complaint
    std::optional<command_line> got = parse(c.args);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->config_path, c.config);
    EXPECT_EQ(got->debug_foreground, c.debug_foreground);
    EXPECT_EQ(got->detach_wanted, c.detach_wanted);
    // -r with an empty name still counts as given, so presence is checked apart from the text.
    EXPECT_EQ(got->offline_file.has_value(), c.offline != nullptr);
    // The check above does not stop the test, so both sides are tested again before either is
    // dereferenced.
    if (got->offline_file && c.offline) {
      EXPECT_EQ(*got->offline_file, c.offline);
    }
  }
}

// The program name is printed as it was called, path included, and the whole text is compared, so
// a new option needs its line here too.
TEST(CommandLine, UsageTextNamesTheProgram) {
  EXPECT_EQ(usage_text("./tolleth"),
            "Usage: ./tolleth [-dD] [-c filename]\n\n\t-d\tSwitch on debugging\n"
            "\t-c\tSpecify alternative configuration file\n"
            "\t-D\tDon't detach (for inittab)\n\n"
            "\t-r file\tRead frames from a capture file (foreground, no pid file)\n"
            "\t-V\tPrint the version and exit (also --version)\n\n");
}

// -V is found alone, among other options and inside a cluster such as -dV. After -c it is the file
// name, so no version is asked for. The long form has to match exactly: --versions is refused.
TEST(CommandLine, VersionOption) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    bool version;
  } cases[] = {
      {{"tolleth", "-V"}, true, true},
      {{"tolleth", "--version"}, true, true},
      {{"tolleth", "-D", "-V", "-c", "x"}, true, true},
      {{"tolleth", "-dV"}, true, true},
      {{"tolleth", "-c", "-V"}, true, false},  // the value of -c
      {{"tolleth", "-D"}, true, false},
      {{"tolleth", "-v"}, false, false},
      {{"tolleth", "--versions"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::internal::CaptureStderr();
    std::optional<command_line> got = parse(c.args);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->version, c.version);
    }
  }
}

// --- dump-file generations ----------------------------------------------------

std::vector<std::string> logged;
// Stores the numeric priority in front of the text, so one string comparison covers both; a debug
// line starts with 7.
void keep_line(int priority, const char* text) {
  logged.push_back(std::to_string(priority) + " " + text);
}

class DumpFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl_text = test_support::temp_template("tollmark-dump.XXXXXX");
    char* tmpl = tmpl_text.data();
    // mkdtemp fills in the XXXXXX in place, so the directory's real name is copied to dir_ only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The vector outlives each test, so lines of the one before have to go.
    logged.clear();
    sys_log_hook() = keep_line;
  }
  void TearDown() override {
    // Unhooked first, so nothing logged after the test ends up in its vector.
    sys_log_hook() = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // save_dumpfile runs.
  void put(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name));
    if (!in) return "<none>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

// The names are logged from the newest to the first free one, but the moves have to start at the
// far end: dump.o.o goes to dump.o.o.o before dump.o takes its name. In the other order a newer
// dump would overwrite an older one.
TEST_F(DumpFile, EachGenerationMovesOnDownTheChain) {
  put("dump", "current");
  put("dump.o", "older");
  put("dump.o.o", "oldest");
  save_dumpfile(path("dump").c_str());
  EXPECT_EQ(get("dump"), "<none>");
  EXPECT_EQ(get("dump.o"), "current");
  EXPECT_EQ(get("dump.o.o"), "older");
  EXPECT_EQ(get("dump.o.o.o"), "oldest");
  const std::string d = path("dump");
  std::vector<std::string> want = {
      "7 found old dumpfile (" + d + ")\n",
      "7 found old dumpfile (" + d + ".o)\n",
      "7 found old dumpfile (" + d + ".o.o)\n",
      "7 no old dumpfile (" + d + ".o.o.o) exists\n",
  };
  EXPECT_EQ(logged, want);
}

TEST_F(DumpFile, NoDumpFileOnlySaysSo) {
  put("dump.o", "older");  // a generation without a current file stays put
  save_dumpfile(path("dump").c_str());
  EXPECT_EQ(get("dump.o"), "older");
  // The search ends at the first missing name, so dump.o is not even mentioned.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "7 no old dumpfile (" + path("dump") + ") exists\n");
}

TEST_F(DumpFile, SymbolicLinkIsMovedNotItsTarget) {
  put("target", "elsewhere");
  ASSERT_EQ(symlink(path("target").c_str(), path("dump").c_str()), 0);
  save_dumpfile(path("dump").c_str());
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the plain target file.
  ASSERT_EQ(lstat(path("dump.o").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get("target"), "elsewhere");
}

// A path below a plain file fails with "Not a directory" rather than "No such file", so it must be
// logged as an error and not taken for a missing dump. The call still returns normally.
TEST_F(DumpFile, UnexaminableNameIsReportedAndStartGoesOn) {
  put("plain", "x");
  save_dumpfile(path("plain/dump").c_str());  // a file where a directory should be
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::to_string(LOG_ERR) + " error accessing dumpfile " + path("plain/dump") +
                           ": Not a directory\n");
}

}  // namespace
