/*
 * Holds the process's agent kind, tolleth unless other code changes it.
 */
#include "common/agent.h"

agent_kind this_agent = agent_kind::tolleth;
