/*
 * Keeps one process-wide profile, copied in at start and read by reference.
 */
#include "common/base/agent_profile.h"

namespace {
agent_profile in_use;
}  // namespace

void use_agent_profile(const agent_profile& profile) { in_use = profile; }

const agent_profile& agent() { return in_use; }
