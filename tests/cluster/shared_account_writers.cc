// Several writers at once, each a process of its own (as the agents' writer
// children are) with its own serveraddress and four connections, storing
// their own records over the same accounts; writer w walks the accounts in
// the opposite order to writer w-1. For tests/e2e/galera_shared_accounts:
//
//   shared_account_writers RECORDS ACCOUNTS SERVERS...
//
// The tables staff and vgroups must hold the accounts 1..ACCOUNTS
// (10.k/256.k%256.0/24, credit 1000000000000 each) and user must be empty.
// Prints per writer the batches tried again and given up, then the rows
// and the credit left as every writer's server sees them (causal reads).
// Exits 1 when a writer failed or gave a batch up, or when a server holds
// other rows or credit than the records make.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/db/db_batch_writer.h"
#include "common/db/db_session.h"
#include "tests/support/db_check.h"
#include "common/records/pending_record.h"

namespace {

constexpr unsigned long long CREDIT = 1000000000000ULL;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: shared_account_writers RECORDS ACCOUNTS SERVERS...\n");
    return 2;
  }
  const size_t count = std::strtoul(argv[1], nullptr, 10);
  const unsigned accounts = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  std::vector<std::string> servers(argv + 3, argv + argc);
  if (count == 0 || accounts == 0) return 2;

  // Record i of writer w charges account 1 + i % accounts, or the same
  // counted from the other end; its bytes depend on w and i.
  std::vector<std::vector<ipdata>> records(servers.size(), std::vector<ipdata>(count));
  unsigned long long bytes_in = 0;
  for (size_t w = 0; w < servers.size(); ++w) {
    for (size_t i = 0; i < count; ++i) {
      unsigned step = static_cast<unsigned>(i % accounts);
      unsigned k = w % 2 == 0 ? 1 + step : accounts - step;
      ipdata& r = records[w][i];
      r.src = htonl(0x0A000000u | k << 8 | (1 + i % 254));
      r.dst = htonl(0xC0A80000u | static_cast<uint32_t>(i & 0xFFFF));
      r.proto = 6;
      r.bytes = 1000 + w * 7 + i % 977;
      r.bytesout = 40;
      r.count = 1;
      r.set_device_name("eth0");
      r.when = time(nullptr) - 60;
      bytes_in += r.bytes;
    }
  }

  bool failed = false;
  std::vector<pid_t> children;
  for (size_t w = 0; w < servers.size(); ++w) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      const std::string origin = new_origin();
      std::vector<pending_record> pending;
      for (size_t i = 0; i < count; ++i) pending.push_back({&records[w][i], origin, i + 1});
      db_store_outcome outcome = do_write_list_db(pending, test_support::database_config(servers[w]));
      printf("writer %zu on %s: %zu of %zu stored, %zu batches tried again, %zu given up%s%s\n", w,
             servers[w].c_str(), outcome.newly_stored, count, outcome.conflict_retries, outcome.conflicts_given_up,
             outcome.error.empty() ? "" : ": ", outcome.error.c_str());
      fflush(stdout);
      _exit(outcome.status == db_status::ok && outcome.newly_stored == count ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) failed = true;
  }

  const std::string want_rows = std::to_string(count * servers.size());
  const std::string want_credit = std::to_string(CREDIT * accounts - bytes_in);
  for (const std::string& server : servers) {
    db_status status = db_status::ok;
    std::unique_ptr<db_session> s = db_session::open(test_support::database_config(server), status);
    if (s == nullptr) return 1;
    if (s->galera() && !s->execute("set session wsrep_sync_wait=1")) return 1;
    std::string rows = test_support::query_value(*s, "select count(*) from user");
    std::string credit = test_support::query_value(*s, "select sum(c_limit) from vgroups");
    printf("on %s: %s rows (want %s), credit %s (want %s)\n", s->server().c_str(), rows.c_str(), want_rows.c_str(),
           credit.c_str(), want_credit.c_str());
    if (rows != want_rows || credit != want_credit) failed = true;
  }
  return failed ? 1 : 0;
}
