// Records stored and charged per second by several writers at once, each a
// process of its own (as the agents' writer children are), with its own
// serveraddress: all on one server, or spread over the nodes of a cluster.
// The writers charge the same accounts. Each round resets the tables, waits
// until every writer's node holds them, starts the writers together and
// times them until the last has committed; the rows and charges are then
// checked against the records. A round in which a writer failed (a batch
// left to the spool) is counted as failed, and the next round goes on.
//
//   cluster_writer_bench LABEL RECORDS ACCOUNTS ROUNDS SERVERS...
//
// One writer per SERVERS argument (a serveraddress value); CONNECTIONS in
// the environment sets each writer's connections (default 4, as the
// agents). Prints the rate of every round, their median and spread, the
// batches tried again after a conflict, and the failed rounds, in one line
// per label, for bench/galera/run.sh to compare. Exits 1 when no round
// completed.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/db/db_batch_writer.h"
#include "common/db/db_session.h"
#include "tests/support/db_check.h"
#include "common/records/pending_record.h"

namespace {

// Waits until the node has applied everything committed anywhere before
// (a causal read), so a writer reads the fresh staff map there.
bool caught_up(db_session& s) {
  if (!s.galera()) return true;
  return s.execute("set session wsrep_sync_wait=1") && test_support::query_value(s, "select count(*) from staff") != "?" &&
         s.execute("set session wsrep_sync_wait=default");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: cluster_writer_bench LABEL RECORDS ACCOUNTS ROUNDS SERVERS...\n");
    return 2;
  }
  const std::string label = argv[1];
  const size_t count = std::strtoul(argv[2], nullptr, 10);
  const unsigned accounts = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const int rounds = std::atoi(argv[4]);
  std::vector<std::string> servers(argv + 5, argv + argc);
  const int connections = getenv("CONNECTIONS") != nullptr ? std::atoi(getenv("CONNECTIONS")) : 4;

  // Each writer its own records, all over the same accounts.
  std::mt19937 random(42);
  std::vector<std::vector<ipdata>> records(servers.size(), std::vector<ipdata>(count));
  unsigned long long bytes_in = 0;
  for (auto& list : records) {
    for (size_t i = 0; i < count; ++i) {
      unsigned k = 1 + static_cast<unsigned>(random() % accounts);
      ipdata& r = list[i];
      r.src = htonl(0x0A000000u | k << 8 | (1 + random() % 254));
      r.dst = htonl(0xC0A80000u | (random() & 0xFFFF));
      if (i % 2 != 0) std::swap(r.src, r.dst);
      r.proto = i % 3 == 0 ? 17 : 6;
      r.bytes = 40 + random() % 1500000;
      r.bytesout = 40 + random() % 150000;
      r.count = 1;
      r.set_device_name("eth0");
      r.when = time(nullptr) - 60;
      bytes_in += r.bytes;
    }
  }
  const size_t total = count * servers.size();
  const std::string want_rows = std::to_string(total);
  const std::string want_limits = std::to_string(1000000000000ULL * accounts - bytes_in);

  db_status status = db_status::ok;
  std::unique_ptr<db_session> admin = db_session::open(test_support::database_config(servers[0]), status);
  if (admin == nullptr) return 1;
  // A session on each writer's server, to wait there for the fresh tables.
  std::vector<std::unique_ptr<db_session>> nodes;
  for (const std::string& list : servers) {
    nodes.push_back(db_session::open(test_support::database_config(list), status));
    if (nodes.back() == nullptr) return 1;
  }
  std::vector<double> rates;
  std::vector<unsigned long> retries_per_round;
  int failed_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    if (!test_support::reset_accounts(*admin, accounts)) return 1;
    for (auto& node : nodes)
      if (!caught_up(*node)) return 1;
    int pipes[2], tallies[2];
    if (pipe(pipes) != 0 || pipe(tallies) != 0) return 1;
    std::vector<pid_t> children;
    for (size_t w = 0; w < servers.size(); ++w) {
      pid_t pid = fork();
      if (pid < 0) return 1;
      if (pid == 0) {
        close(pipes[1]);
        close(tallies[0]);
        char go = 0;
        if (read(pipes[0], &go, 1) < 0) _exit(3);
        const std::string origin = new_origin();
        std::vector<pending_record> pending;
        for (size_t i = 0; i < count; ++i) pending.push_back({&records[w][i], origin, i + 1});
        db_write_options options;
        options.connections = connections;
        db_store_outcome outcome = do_write_list_db(pending, test_support::database_config(servers[w]), options);
        char tally[64];
        int length = snprintf(tally, sizeof tally, "%zu %zu\n", outcome.conflict_retries, outcome.conflicts_given_up);
        if (write(tallies[1], tally, static_cast<size_t>(length)) != length) _exit(4);
        if (outcome.status != db_status::ok || outcome.newly_stored != count) {
          fprintf(stderr, "writer %zu on %s: %s\n", w, servers[w].c_str(), outcome.error.c_str());
          _exit(1);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    close(pipes[0]);
    close(tallies[1]);
    auto start = std::chrono::steady_clock::now();
    close(pipes[1]);  // every writer reads the end of the pipe: go
    bool failed = false;
    for (pid_t pid : children) {
      int wstatus = 0;
      if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) failed = true;
    }
    double seconds = seconds_since(start);
    unsigned long retried = 0, given_up = 0;
    if (FILE* in = fdopen(tallies[0], "r")) {
      unsigned long r = 0, g = 0;
      while (fscanf(in, "%lu %lu", &r, &g) == 2) {
        retried += r;
        given_up += g;
      }
      fclose(in);
    }
    if (failed) {
      // A batch in the spool: an agent's next write would store it; the
      // round's rate means nothing.
      ++failed_rounds;
      fprintf(stderr, "%s: round %d: a writer failed after %.2f s (%lu batches tried again, %lu given up)\n",
              label.c_str(), round + 1, seconds, retried, given_up);
      continue;
    }
    // The check reads what every node committed.
    if (!caught_up(*admin)) return 1;
    if (admin->galera() && !admin->execute("set session wsrep_sync_wait=1")) return 1;
    std::string rows = test_support::query_value(*admin, "select count(*) from user");
    std::string limits = test_support::query_value(*admin, "select sum(c_limit) from vgroups");
    if (admin->galera() && !admin->execute("set session wsrep_sync_wait=default")) return 1;
    if (rows != want_rows || limits != want_limits) {
      fprintf(stderr, "%s: round %d stored %s rows (want %s), credit %s (want %s)\n", label.c_str(), round + 1,
              rows.c_str(), want_rows.c_str(), limits.c_str(), want_limits.c_str());
      return 1;
    }
    rates.push_back(static_cast<double>(total) / seconds);
    retries_per_round.push_back(retried);
    fprintf(stderr, "%s: round %d: %.2f s, %.0f records/s, %lu batches tried again after a conflict\n",
            label.c_str(), round + 1, seconds, rates.back(), retried);
  }
  printf("%s: %zu writers x %zu records over %u accounts, %d connections each; ", label.c_str(), servers.size(),
         count, accounts, connections);
  if (rates.empty()) {
    printf("no round completed (%d failed)\n", failed_rounds);
    return 1;
  }
  printf("records/s per round:");
  for (double r : rates) printf(" %.0f", r);
  std::vector<double> sorted = rates;
  std::sort(sorted.begin(), sorted.end());
  std::vector<unsigned long> retries_sorted = retries_per_round;
  std::sort(retries_sorted.begin(), retries_sorted.end());
  printf("; median %.0f (min %.0f, max %.0f); batches tried again a round: median %lu (max %lu); "
         "rounds failed: %d of %d\n",
         sorted[sorted.size() / 2], sorted.front(), sorted.back(), retries_sorted[retries_sorted.size() / 2],
         retries_sorted.back(), failed_rounds, rounds);
  return 0;
}
