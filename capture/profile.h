// What tolleth tells the accounting core about itself (agent_profile.h):
// its names; every line of the flush and the reaping stays the core's own,
// in the debug log.
#pragma once

#include "common/base/agent_profile.h"

extern const agent_profile tolleth_profile;
