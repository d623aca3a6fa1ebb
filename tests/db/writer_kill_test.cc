// A database writer killed at any point of its work: the next writer stores
// what it left, every row once and every account charged once.
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include "common/base/fault_point.h"
#include "common/writer/spool.h"
#include "tests/db/writer_fixture.h"

namespace {

using namespace writer_test;

class WriterKilled : public both_drivers {};
INSTANTIATE_BOTH_DRIVERS(WriterKilled);

TEST_P(WriterKilled, AnywhereLosesNothingAndStoresNothingTwice) {
  if (!fault_points_built) GTEST_SKIP() << "a build without the fault points (TOLLMARK_FAULT_POINTS=OFF)";
  const std::string faults = dir + "/faults";
  ASSERT_EQ(mkdir(faults.c_str(), 0700), 0);
  struct {
    const char* point;
    int deaths;  // one trigger file a death
  } cases[] = {{"writer-journaled", 1}, {"writer-committed", 1}, {"writer-committed", 2},
               {"writer-stored", 1},    {"writer-spooled", 1},   {"writer-done", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " x" + std::to_string(c.deaths));
    for (const char* s : {"delete from user", "delete from vgroups", "delete from staff",
                          "delete from writer_progress"})
      sql(s);
    configuration->segment = {net("10.0.0.0", 16)};
    sql("insert into staff values ('10.0.0.0/24', 17), ('10.0.1.0/24', 18)");
    sql("insert into vgroups (vg_id, c_limit) values (17, 1000000), (18, 1000000)");
    // Five records wait in the spool from a writer that found no server;
    // the batch brings forty more, stored three to a transaction over the
    // writer's connections side by side, so that a death finds some of them
    // committed and others under way.
    std::vector<ipdata> waiting;
    for (int i = 1; i <= 5; ++i)
      waiting.push_back(record(("10.0.1." + std::to_string(i)).c_str(), "8.8.8.8", 1000 * i, i));
    {
      std::vector<pending_record> pending;
      for (size_t i = 0; i < waiting.size(); ++i)
        pending.push_back({&waiting[i], "0123456789abcdef0123456789abcdef", i + 1});
      ASSERT_TRUE(spool_store(spool(), pending));
    }
    std::vector<ipdata> batch;
    for (int i = 1; i <= 40; ++i)
      batch.push_back(record(("10.0.0." + std::to_string(i)).c_str(), "9.9.9.9", 10 * i, 1));
    for (int d = 0; d < c.deaths; ++d) {
      std::string trigger = faults + "/" + c.point;
      std::ofstream{trigger};
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        sys_log_hook() = [](int, const char*) {};
        setenv("TOLLMARK_FAULT_DIR", faults.c_str(), 1);
        // The first death has the batch; a later writer only what was left.
        std::vector<ipdata> none;
        _exit(store_exit_status(store(d == 0 ? batch : none, 3)));
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    std::vector<ipdata> none;
    store_result r = store(none, 3);
    EXPECT_EQ(r.status, store_status::ok);
    EXPECT_EQ(one(*admin, "select count(*), count(distinct ip), sum(cin), sum(cout) from user"),
              "45|45|23200|55");
    EXPECT_EQ(rows(*admin, "select c_limit from vgroups order by vg_id"),
              (std::vector<std::string>{"991800", "985000"}))
        << "account 17 charged 8200 once, account 18 15000 once";
    EXPECT_TRUE(spool_side_files(spool()).empty());
    EXPECT_FALSE(std::filesystem::exists(spool()));
  }
}

}  // namespace
