/*
 * Checks the command line helpers against tables of cases: option lookup, the configuration path,
 * the trace level, the usage text and the version flag. The lookup and version tests turn a list
 * of strings into a writable, null-terminated argv like the one main receives, then compare the
 * result with the one in the case. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "netflow/options.h"
#include "tests/support/memory_stream.h"

namespace {

// Owns the strings and the pointer array over them. The pointers aim into args, so args must not
// change after construction, and a copy of this object would still point into the strings of the
// one it was copied from.
struct argv_list {
  explicit argv_list(std::vector<std::string> a) : args(std::move(a)) {
    for (std::string& s : args) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // Leaves out the closing null pointer, which stands at argv()[argc()] as it does in main.
  int argc() const { return static_cast<int>(args.size()); }
  char* const* argv() { return ptrs.data(); }
  std::vector<std::string> args;
  std::vector<char*> ptrs;
};

// An option matches as one dash plus its exact name, so "-cfile", "--c" and "-hh" find nothing.
// One that takes a value also needs an argument after it: a last "-c" gives 0, while "-c -h" gives
// "-h" as the value. Of two, the first wins.
TEST(GetOpt, FindsOptionsAnywhereWithTheirValues) {
  struct {
    std::vector<std::string> line;
    const char* name;
    bool flag;
    int found;
    const char* value;  // null: left untouched
  } cases[] = {
      {{"tollflow"}, "h", true, 0, nullptr},
      {{"tollflow", "-h"}, "h", true, 1, nullptr},
      {{"tollflow", "x", "-t", "2", "-h"}, "h", true, 1, nullptr},
      {{"tollflow", "-c", "-h"}, "h", true, 1, nullptr},
      {{"tollflow", "-c", "-h"}, "c", false, 1, "-h"},
      {{"tollflow", "-c", "a.conf"}, "c", false, 1, "a.conf"},
      {{"tollflow", "-t", "1", "-c"}, "c", false, 0, nullptr},
      {{"tollflow", "-c"}, "c", false, 0, nullptr},
      {{"tollflow", "-cfile"}, "c", false, 0, nullptr},
      {{"tollflow", "--c", "x"}, "c", false, 0, nullptr},
      {{"tollflow", "c", "x"}, "c", false, 0, nullptr},
      {{"tollflow", "-c", "first", "-c", "second"}, "c", false, 1, "first"},
      {{"-c", "prog-name-is-skipped"}, "c", false, 0, nullptr},
      {{"tollflow", "-hh"}, "h", true, 0, nullptr},
  };
  for (auto& c : cases) {
    std::string shown;
    for (const auto& a : c.line) shown += a + " ";
    SCOPED_TRACE(shown + "/ " + c.name);
    argv_list line(c.line);
    char untouched[] = "untouched";
    // A sentinel: if get_opt writes through the pointer without finding the option, the text
    // compared below changes. Flags pass a null pointer instead, so there the value cannot move.
    char* value = untouched;
    int found = get_opt(line.argc(), line.argv(), c.name, c.flag ? nullptr : &value);
    EXPECT_EQ(found, c.found);
    EXPECT_STREQ(value, c.value ? c.value : "untouched");
  }
}

// A relative name is joined to the directory with a slash and no clean-up, hence "//sub/b.conf"
// from "/" and "/etc/" from an empty name. With no directory the name stays as given.
TEST(Options, ConfigurationPathIsAbsolute) {
  char out[CONF_FILE_SIZE];
  struct {
    const char* value;
    const char* cwd;
    std::string expected;
  } cases[] = {
      {nullptr, "/home/x", "/etc/billing.conf"},
      {"billing.conf", "/etc", "/etc/billing.conf"},
      {"/srv/b.conf", "/etc", "/srv/b.conf"},
      {"sub/b.conf", "/", "//sub/b.conf"},
      {"b.conf", nullptr, "b.conf"},
      {"", "/etc", "/etc/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    build_conf_file(out, c.value, c.cwd);
    EXPECT_EQ(out, c.expected);
  }
  // At 1101 characters the directory alone has to fill the buffer. If CONF_FILE_SIZE grew above
  // 1102, this string would need to grow with it.
  std::string long_cwd = "/" + std::string(1100, 'd');
  build_conf_file(out, "b.conf", long_cwd.c_str());
  EXPECT_EQ(std::string(out).size(), CONF_FILE_SIZE - 1);
  EXPECT_EQ(std::string(out), long_cwd.substr(0, CONF_FILE_SIZE - 1));
}

// Text without a leading number reads as 0. The two long numbers do not fit an int and must stop
// at its limits; a plain narrowing from a 64-bit long would give other values.
TEST(Options, TraceLevelReadsLikeAtoi) {
  struct {
    const char* text;
    int level;
  } cases[] = {{"3", 3}, {"0", 0}, {"abc", 0}, {"", 0}, {"-2", -2}, {"4x", 4},
               {" 2", 2}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_trace_level(c.text), c.level);
  }
}

TEST(Options, UsageTextNamesTheVersionOption) {
  test_support::memory_stream out;
  print_usage(out.file(), "/usr/sbin/tollflow");
  EXPECT_EQ(out.text(),
            "Usage: /usr/sbin/tollflow [options]\n"
            "Options: -c xxx - define config file `xxx'\n"
            "         -h     - show this help\n"
            "         -V     - show the version (also --version)\n");
}

TEST(Options, VersionWhereverItStands) {
  const struct {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"tollflow"}, false},
      {{"tollflow", "-V"}, true},
      {{"tollflow", "--version"}, true},
      {{"tollflow", "-c", "x", "-V"}, true},
      {{"tollflow", "-c", "-V"}, true},  // found anywhere, as -h is
      {{"tollflow", "-v"}, false},
      {{"tollflow", "-Version"}, false},
      {{"tollflow", "--vers"}, false},
      {{"tollflow", "-VV"}, false},
  };
  for (const auto& c : cases) {
    // The cases are const, but argv needs writable char pointers, so the strings are copied first.
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(wants_version(static_cast<int>(args.size()), argv.data()), c.version);
  }
}

}  // namespace
