/*
 * Gives tolleth's names to the core and keeps the default line routes.
 */
#include "capture/profile.h"

const agent_profile tolleth_profile = {
    .name = "tolleth",
    .writer_identity = "tolleth (writing)",
    .dump_identity = "tolleth (dump)",
};
