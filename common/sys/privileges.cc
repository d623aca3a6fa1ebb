#include "common/sys/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"

namespace {

struct cap_freer {
  void operator()(void* p) const { cap_free(p); }
};
using cap_handle = std::unique_ptr<std::remove_pointer_t<cap_t>, cap_freer>;

// A user or group given as a number: every digit, and no more than an id holds.
bool as_number(const std::string& text, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = std::strtoul(text.c_str(), nullptr, 10);
  return *out <= 0xFFFFFFFEul;  // (uid_t) -1 means "unchanged" to setuid
}

bool set_capabilities(std::initializer_list<cap_value_t> keep) {
  cap_handle caps(cap_init());
  if (!caps) return false;
  std::vector<cap_value_t> list(keep);
  if (!list.empty()) {
    const int n = static_cast<int>(list.size());
    if (cap_set_flag(caps.get(), CAP_PERMITTED, n, list.data(), CAP_SET) != 0 ||
        cap_set_flag(caps.get(), CAP_EFFECTIVE, n, list.data(), CAP_SET) != 0)
      return false;
  }
  return cap_set_proc(caps.get()) == 0;
}

[[nodiscard]] int refuse(const daemon_identity& who, const char* step) {
  sys_log(LOG_ERR, "can't switch to user %s and group %s: %s: %m\n", who.user.c_str(), who.group.c_str(),
          step);
  return 1;
}

}  // namespace

daemon_identity look_up_identity(const std::string& user, const std::string& group) {
  daemon_identity who;
  if (user.empty()) return who;
  who.wanted = true;
  unsigned long number = 0;
  if (const struct passwd* pw = getpwnam(user.c_str()); pw != nullptr) {
    who.uid = pw->pw_uid;
    who.gid = pw->pw_gid;
  } else if (as_number(user, &number)) {
    who.uid = static_cast<uid_t>(number);
    who.gid = static_cast<gid_t>(number);
  } else {
    who.ok = false;
    who.reason = "no such user " + user + " (duser)";
    return who;
  }
  who.user = user;
  if (group.empty()) {
    const struct group* gr = getgrgid(who.gid);
    who.group = gr != nullptr ? gr->gr_name : std::to_string(who.gid);
    return who;
  }
  if (const struct group* gr = getgrnam(group.c_str()); gr != nullptr) {
    who.gid = gr->gr_gid;
  } else if (as_number(group, &number)) {
    who.gid = static_cast<gid_t>(number);
  } else {
    who.ok = false;
    who.reason = "no such group " + group + " (dgroup)";
    return who;
  }
  who.group = group;
  return who;
}

namespace {

// The identity to switch to; wanted is false when there is nothing to switch.
daemon_identity identity_to_switch(const config& c) {
  if (geteuid() != 0 || c.d_user.empty()) return {};
  daemon_identity who = look_up_identity(c.d_user, c.d_group);
  if (!who.ok)
    sys_log(LOG_ERR, "can't switch to user %s: %s\n", c.d_user.c_str(), who.reason.c_str());
  else if (who.uid == 0)
    who.wanted = false;
  return who;
}

}  // namespace

int check_daemon_user(const config& c) { return identity_to_switch(c).ok ? 0 : 1; }

int switch_to_daemon_user(const config& c, std::initializer_list<cap_value_t> keep) {
  // A group alone would leave root's user id and every capability.
  if (geteuid() == 0 && c.d_user.empty() && !c.d_group.empty())
    sys_log(LOG_WARNING, "dgroup %s is set without duser: the agent goes on as root\n", c.d_group.c_str());
  const daemon_identity who = identity_to_switch(c);
  if (!who.ok) return 1;
  if (!who.wanted) return 0;
  // The capabilities the agent still needs survive setuid only with this.
  if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) return refuse(who, "prctl(PR_SET_KEEPCAPS)");
  if (setgroups(1, &who.gid) != 0) return refuse(who, "setgroups");
  if (setgid(who.gid) != 0) return refuse(who, "setgid");
  if (setuid(who.uid) != 0) return refuse(who, "setuid");
  if (!set_capabilities(keep)) return refuse(who, "capabilities");
  prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L);
  cap_reset_ambient();
  // Without CAP_SETUID the way back is shut; should it not be, the switch
  // did not hold.
  if (setuid(0) == 0 || getuid() != who.uid || geteuid() != who.uid || getgid() != who.gid) {
    errno = EPERM;
    return refuse(who, "root could be had back");
  }
  sys_log(LOG_INFO, "running as user %s (uid %u) and group %s (gid %u), capabilities %s\n",
          who.user.c_str(), static_cast<unsigned>(who.uid), who.group.c_str(),
          static_cast<unsigned>(who.gid), capability_text().c_str());
  return 0;
}

bool holds_capabilities(std::initializer_list<cap_value_t> need) {
  cap_handle caps(cap_get_proc());
  if (!caps) return false;
  for (cap_value_t cap : need) {
    cap_flag_value_t value = CAP_CLEAR;
    if (cap_get_flag(caps.get(), cap, CAP_EFFECTIVE, &value) != 0 || value != CAP_SET) return false;
  }
  return true;
}

void drop_all_capabilities() {
  // An agent that stayed root (no duser) keeps its children root: root
  // without capabilities could not write into the package's directories,
  // which belong to its user.
  if (geteuid() == 0) return;
  // A child of an agent that holds none has nothing to drop. The kernel
  // keeps no ambient capability outside the permitted set, so an empty
  // permitted set means none of those either.
  cap_handle held(cap_get_proc());
  cap_handle none(cap_init());
  if (held && none && cap_compare(held.get(), none.get()) == 0) return;
  if (CAP_AMBIENT_SUPPORTED() && cap_reset_ambient() != 0)
    sys_log(LOG_ERR, "can't drop the ambient capabilities: %m\n");
  if (!set_capabilities({})) sys_log(LOG_ERR, "can't drop the capabilities: %m\n");
}

std::string capability_text() {
  cap_handle caps(cap_get_proc());
  if (!caps) return "unknown";
  char* text = cap_to_text(caps.get(), nullptr);
  if (text == nullptr) return "unknown";
  std::string out(text);
  cap_free(text);
  return out;
}
