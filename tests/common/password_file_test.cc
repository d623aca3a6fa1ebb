/*
 * Checks the warning about a configuration file whose password others can read, and the opening of
 * files with an exact mode. The warning is tested first from given mode bits, then from a real
 * file whose mode is changed between calls. open_with_mode is run under several umasks, on new
 * files and on existing ones, and the mode on disk is what counts.
 */
#include "common/config/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/base/write_all.h"
#include "tests/support/temp_path.h"

namespace {

// What decides is the read bit for others, together with a password in the file: 0004 warns, 0660
// does not, and 0644 without a password does not. Special bits are shown as part of the mode, so
// 02644 reads "2644".
TEST(PasswordFile, WarnedWhenOthersMayReadIt) {
  const std::string want =
      "config file /etc/billing.conf holds a database password and is readable by others (mode 0644): "
      "chmod 640 /etc/billing.conf and give it the agents' group";
  const struct {
    mode_t mode;
    bool holds_password;
    const char* mode_shown;  // null: no warning
  } cases[] = {
      {0644, true, "0644"}, {0604, true, "0604"}, {0666, true, "0666"}, {0004, true, "0004"},
      {02644, true, "2644"}, {0640, true, nullptr}, {0600, true, nullptr}, {0660, true, nullptr},
      {0400, true, nullptr}, {0644, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The type bit is set as stat would give it, and must not show up in the printed mode.
    const std::string got = password_file_warning("/etc/billing.conf", S_IFREG | c.mode, c.holds_password);
    if (c.mode_shown == nullptr) {
      EXPECT_EQ(got, "");
    } else {
      std::string expected = want;
      expected.replace(expected.find("0644"), 4, c.mode_shown);
      EXPECT_EQ(got, expected);
    }
  }
}

// The file as it is on disk: what the mode is now, not what it was made with.
TEST(PasswordFile, TheFileOnDiskIsExamined) {
  std::string path = test_support::temp_template("password-XXXXXX");
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  // mkstemp creates the file with 0600, so the wider mode has to be set explicitly.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_NE(password_file_warning(path, true).find("(mode 0644): chmod 640 " + path + " and"), std::string::npos);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(password_file_warning(path, true), "");
  unlink(path.c_str());
  EXPECT_EQ(password_file_warning(path, true), "");  // gone: its reader says so
}

// A file of records gets its mode whatever the umask, and an older file of
// a wider mode is narrowed.
TEST(OpenWithMode, TheModeIsExactWhateverTheUmask) {
  std::string dir = test_support::temp_template("modes-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/file";
  // A plain open with 0640 would end up as 0600 under 077 and as 0400 under 0277.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    for (bool older : {false, true}) {
      SCOPED_TRACE(std::to_string(mask) + (older ? " older file" : " new file"));
      unlink(path.c_str());
      if (older) {
        int old_fd = open(path.c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(old_fd, 0);
        // The umask in force also narrows this open, so fchmod is what makes the older file really
        // 0666.
        ASSERT_EQ(fchmod(old_fd, 0666), 0);
        close(old_fd);
      }
      const mode_t before = umask(mask);
      bool mode_set = false;
      unique_fd fd = open_with_mode(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640, &mode_set);
      // The umask belongs to the whole process; it is put back before an assertion can leave the
      // test.
      umask(before);
      ASSERT_TRUE(fd.valid());
      EXPECT_TRUE(mode_set);
      fd.reset();
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
