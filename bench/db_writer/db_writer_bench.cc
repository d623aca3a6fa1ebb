// Records stored and charged per second on a private MariaDB: the two
// autocommitted statements per record (one insert, one update, as the
// writer was first described) against the writer's batched transactions.
// Same records, same accounts, one run; the two results are compared.
//
//   db_writer_bench [RECORDS [ACCOUNTS [BATCH [CONNECTIONS]]]]   (100000 2000 5000 4)
//
// SKIP_PER_STATEMENT=1 in the environment measures the batched form alone.
// Reaches the server as user tollmark over the socket in MYSQL_UNIX_PORT;
// bench/db_writer/run.sh starts one with the durability settings at their
// defaults and runs this.
#include <arpa/inet.h>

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
#include "bench/db_writer/bench_records.h"

namespace {

bool run(db_session& s, const std::string& statement) {
  if (s.execute(statement)) return true;
  fprintf(stderr, "failed: %.200s\n", statement.c_str());
  return false;
}

struct totals {
  std::string rows, limits;
};

totals read_totals(db_session& s) {
  return {test_support::query_value(s, "select concat(count(*), ' ', sum(cin), ' ', sum(cout), ' ', count(distinct vg_id)) from user"),
          test_support::query_value(s, "select sum(c_limit) from vgroups")};
}

class driver_quoter final : public sql_quoter {
 public:
  explicit driver_quoter(db_session& s) : s_(s) {}
  bool quote(std::string& out, const char* text) override { return s_.quote(out, text); }

 private:
  db_session& s_;
};

// The first form: per record an insert and an update, each its own
// autocommitted statement, the account found by walking the staff list.
bool store_per_statement(db_session& s, const std::vector<pending_record>& records, const config& conf) {
  driver_quoter quoter(s);
  std::string insert;
  for (const pending_record& p : records) {
    const ipdata& r = *p.record;
    uint32_t account = get_vg_id(onnetlist(r.src, conf.segment) ? r.src : r.dst, s.staff());
    insert.assign("insert into user values ");
    if (!append_user_row(insert, r, conf, account, time(nullptr), quoter)) return false;
    if (!run(s, insert) || !run(s, charge_statement({{account, r.bytes}}))) return false;
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const unsigned accounts = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 2000;
  const size_t batch = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5000;
  const int connections = argc > 4 ? std::atoi(argv[4]) : 4;
  const config conf = test_support::database_config("localhost");

  std::vector<ipdata> records = bench_records(count, accounts);
  const std::string origin = new_origin();
  std::vector<pending_record> pending;
  for (size_t i = 0; i < count; ++i) pending.push_back({&records[i], origin, i + 1});

  db_status status = db_status::ok;
  std::unique_ptr<db_session> s = db_session::open(conf, status);
  if (s == nullptr) return 1;
  printf("server %s, innodb_flush_log_at_trx_commit=%s, sync_binlog=%s, log_bin=%s\n",
         test_support::query_value(*s, "select @@version").c_str(), test_support::query_value(*s, "select @@innodb_flush_log_at_trx_commit").c_str(),
         test_support::query_value(*s, "select @@sync_binlog").c_str(), test_support::query_value(*s, "select @@log_bin").c_str());
  printf("%zu records over %u accounts\n", count, accounts);

  if (!test_support::reset_accounts(*s, accounts) || !s->read_staff(nullptr)) return 1;
  auto start = std::chrono::steady_clock::now();
  if (getenv("SKIP_PER_STATEMENT") == nullptr && !store_per_statement(*s, pending, conf)) return 1;
  double per_statement = seconds_since(start);
  totals first = read_totals(*s);

  if (!test_support::reset_accounts(*s, accounts)) return 1;
  db_write_options options;
  options.batch_records = batch;
  options.connections = connections;
  // NOTE_FLUSH=1: the batches note their flush as the agents' writer does,
  // for a live reader of the dump file.
  flush_mark mark;
  if (getenv("NOTE_FLUSH") != nullptr) {
    mark.agent = "bench:/var/tmp/bench.dump";
    mark.id = flush_id{1, 1};
    mark.origin = origin;
    options.mark = &mark;
  }
  start = std::chrono::steady_clock::now();
  db_store_outcome outcome = do_write_list_db(pending, conf, options);
  double batched = seconds_since(start);
  if (outcome.status != db_status::ok || outcome.newly_stored != count) {
    fprintf(stderr, "batched store failed: %s\n", outcome.error.c_str());
    return 1;
  }
  totals second = read_totals(*s);

  printf("two autocommitted statements per record: %.2f s, %.0f records/s\n", per_statement, count / per_statement);
  printf("batched, %zu records a transaction, %d connections: %.2f s, %.0f records/s (connect and staff read included)\n",
         batch, connections, batched, count / batched);
  printf("ratio: %.1fx\n", per_statement / batched);
  printf("rows (count, sum cin, sum cout, accounts): %s | %s\n", first.rows.c_str(), second.rows.c_str());
  printf("sum of c_limit after charging:            %s | %s\n", first.limits.c_str(), second.limits.c_str());
  if (first.rows != second.rows || first.limits != second.limits) {
    fprintf(stderr, "the two forms stored different results\n");
    return 1;
  }
  return 0;
}
