// Who an agent runs as once what only root may open is open. Started as
// root with duser set, an agent becomes that user (and dgroup, or the user's
// own group) and keeps only the capabilities named by its caller; started as
// any other user (a service unit's User=, tolleth -r) it switches nothing.
// Their writer and dump children hold no capability at all.
#pragma once

#include <sys/capability.h>

#include <initializer_list>
#include <string>

struct config;

// The user and group a configuration names, looked up. ok is false when
// duser or dgroup names no user or group (reason says which); a name that is
// not known is taken as a number when it is one.
struct daemon_identity {
  bool ok = true;
  bool wanted = false;  // duser is set
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user, group;
  std::string reason;
};
daemon_identity look_up_identity(const std::string& user, const std::string& group);

// Becomes the configured duser and dgroup when the process runs as root:
// setgroups to that group alone, setgid, setuid with the capabilities kept
// over it, then exactly keep in the permitted and effective sets (nothing
// inheritable, no ambient capability), and root cannot be had back. 0 when
// switched or there is nothing to switch; 1 when it cannot be done (logged
// at LOG_ERR, the caller ends the start).
int switch_to_daemon_user(const config& c, std::initializer_list<cap_value_t> keep);

// The same lookup alone, before the agent detaches, so that a duser or
// dgroup that names nobody ends the start where it was typed: 0, or 1
// (logged at LOG_ERR).
int check_daemon_user(const config& c);

// Whether the process holds every capability of need in its effective set:
// a live capture started by a service unit as the package's user has them as
// ambient ones.
bool holds_capabilities(std::initializer_list<cap_value_t> need);

// A writer or dump child of an agent that is not root (it switched to duser,
// or a unit started it as the package's user): drops every capability,
// ambient ones too; a failure is logged and the child goes on (it then holds
// what the agent held). The child of an agent that stayed root stays as it is.
void drop_all_capabilities();

// The capabilities of the effective set as text ("cap_net_raw,cap_net_admin=ep",
// "=" for none), for the log.
std::string capability_text();
