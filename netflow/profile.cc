/*
 * A constant table with one route for each flush and reap step, built from two compile-time
 * helpers: one sends a line to the system log, the other suppresses it.
 */
#include "netflow/profile.h"

namespace {

// Called without an argument it leaves text null: the entry then fixes destination and priority
// but brings no wording.
constexpr line_route logged(const char* text = nullptr) {
  return {.where = line_route::to::system_log, .priority = LOG_ERR, .text = text};
}

// Names the destination alone; the remaining members keep their defaults.
constexpr line_route left_out{.where = line_route::to::nowhere};

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this unit. Designated initializers must keep the order in which the
// members are declared, and a member left out silently takes its default. The writer_pid and
// returned texts each carry a %d, so rewording them must keep that conversion.
const agent_profile tollflow_profile = {
    .name = "tollflow",
    .writer_identity = "tollflow (writing)",
    .dump_identity = "tollflow (dump)",
    .flush =
        {
            .tick = left_out,
            .flush_due = logged("Calling write log \n"),
            .flush_over = logged("Write log finished \n"),
            .called = logged("Write log called \n"),
            .error_delay = left_out,
            .gate = logged(),
            .lck_taken = logged("lck = 1 \n"),
            .dump_synced = logged("parent: synchronized with dump child \n"),
            .dump_pid = logged(),
            .lck_released = logged("lck = 0 \n"),
            .split = left_out,
            .writer_synced = logged("parent: synchronized with write child \n"),
            .writer_pid = logged("writepid is %d \n"),
            .done = logged("Done freeing \n"),
        },
    .reap =
        {
            .begin = logged(),
            .waitpid_returned = logged(),
            .waitpid_error = logged(),
            .writer_killed = logged("set writing to 0, ignored return code\n"),
            .writer_failed = logged("set writing to 0, setting err_delay\n"),
            .writer_done = logged("set writing to 0\n"),
            .dump_killed = logged("set dumping to 0, ignored return code\n"),
            .dump_failed = logged("set dumping to 0, ignored error condition\n"),
            .dump_done = logged("set dumping to 0\n"),
            .returned = logged("child %d signaled return \n"),
            .end = logged(),
        },
};
