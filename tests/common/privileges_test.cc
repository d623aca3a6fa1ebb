// The user and group that duser and dgroup name: by name or by number, the
// user's own group unless dgroup names another, and a name that names
// nobody refused with the keyword it came from.
#include "common/sys/privileges.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct identity_case {
  const char* user;
  const char* group;
  bool ok;
  bool wanted;
  uid_t uid;
  gid_t gid;
  const char* reason;
};

TEST(LookUpIdentity, NamesNumbersAndRefusals) {
  // root (0) and its group are on every system.
  const identity_case cases[] = {
      {"", "", true, false, 0, 0, ""},
      {"root", "", true, true, 0, 0, ""},
      {"root", "root", true, true, 0, 0, ""},
      {"0", "", true, true, 0, 0, ""},
      {"64123", "", true, true, 64123, 64123, ""},
      {"64123", "64124", true, true, 64123, 64124, ""},
      {"root", "64124", true, true, 0, 64124, ""},
      {"no-such-user-tm", "", false, true, 0, 0, "no such user no-such-user-tm (duser)"},
      {"root", "no-such-group-tm", false, true, 0, 0, "no such group no-such-group-tm (dgroup)"},
      // A number past what an id holds is a name, and names nobody.
      {"4294967295", "", false, true, 0, 0, "no such user 4294967295 (duser)"},
      {"12a", "", false, true, 0, 0, "no such user 12a (duser)"},
  };
  for (const identity_case& c : cases) {
    SCOPED_TRACE(std::string("duser '") + c.user + "', dgroup '" + c.group + "'");
    const daemon_identity who = look_up_identity(c.user, c.group);
    EXPECT_EQ(who.ok, c.ok);
    EXPECT_EQ(who.wanted, c.wanted);
    EXPECT_EQ(who.reason, c.reason);
    if (c.ok && c.wanted) {
      EXPECT_EQ(who.uid, c.uid);
      EXPECT_EQ(who.gid, c.gid);
    }
  }
}

}  // namespace
