// Compaction of a user table of 1,000,000 rows over 40 days and 2,000
// addresses on the private server: the set-based run of the compactor
// against the literal statement pattern, both from the same seed, in rows
// moved out of user per second, and their ratio.
//
// Run through bench/compressor/run.sh, which starts the server and sets
// MYSQL_UNIX_PORT. TOLLMARK_BENCH_ROWS changes the row count;
// TOLLMARK_BENCH_LITERAL_SECONDS bounds the literal run (default 300, whole
// spans only; 0 runs it to the end), as its rate is what is compared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/compressor/literal_run.h"
#include "common/db/database.h"
#include "compressor/compaction.h"

namespace {

constexpr const char* NOW = "20010302120000";  // pinned clock: actuality date 2001-03-01 12:00
constexpr int ACTUALITY = 24;
constexpr int MINTER = 100;
constexpr int ADDRESSES = 2000;
constexpr long DAYS = 40;

long env_number(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

db_library* library;

struct figures {
  long long rows = 0;
  double seconds = 0;
  bool kept_totals = false;
  long spans = 0;
  double rate() const { return seconds > 0 ? rows / seconds : 0; }
};
figures set_based, literal;

bool exec(db_connection& db, const std::string& sql) {
  if (db.query(sql)) return true;
  fprintf(stderr, "%s: %s\n", sql.c_str(), db.error().c_str());
  return false;
}

long long number(db_connection& db, const std::string& sql) {
  db_result r = db.query(sql);
  return r && r.next_row() ? r.number("n") : -1;
}

bool connect(db_connection& db) {
  db.set_option("host", "localhost");
  db.set_option("username", "tollmark");
  db.set_option("password", "tollmark");
  db.set_option("dbname", "tollmark");
  if (!db.connect()) {
    fprintf(stderr, "connect: %s\n", db.error().c_str());
    return false;
  }
  return exec(db, std::string("set timestamp=unix_timestamp('") + NOW + "')");
}

// Table seed holds the rows once; each run starts from a copy of it in user
// and no archive table. Consecutive rows go to different addresses, so a
// span holds about as many addresses as rows.
bool prepare(db_connection& db, long rows) {
  if (number(db, "select count(*) as n from seed") != rows) {
    const std::string n = std::to_string(rows);
    const std::string host = "((seq*7919) mod " + std::to_string(ADDRESSES) + ")";
    if (!exec(db, "drop table if exists seed") || !exec(db, "create table seed like user") ||
        !exec(db, "insert into seed select concat('10.0.'," + host + " div 250,'.'," + host +
                      " mod 250 + 1),seq mod 100000,seq mod 7777,t - interval 20 second,t,if(seq mod 3,6,17),"
                      "concat('10.0.'," + host + " div 250,'.0/24'),'192.0.2.1',0,0," + host +
                      " from (select seq,timestamp'2001-03-01 12:00:00' - interval (1 + (seq*" +
                      std::to_string(DAYS * 86400) + ") div " + n + ") second as t from seq_0_to_" +
                      std::to_string(rows - 1) + ") as s"))
      return false;
  }
  db_result tables = db.query(
      "select table_name as t from information_schema.tables where table_schema='tollmark' and table_name like "
      "'traf%'");
  std::string drops;
  while (tables.next_row()) drops += std::string(drops.empty() ? "" : ",") + tables.text("t");
  tables = db_result();
  if (!drops.empty() && !exec(db, "drop table " + drops)) return false;
  return exec(db, "delete from user") && exec(db, "insert into user select * from seed");
}

// cin and cout summed over user and every archive table, as one text.
std::string totals(db_connection& db) {
  std::string all = "select cin,cout from user";
  db_result tables = db.query(
      "select table_name as t from information_schema.tables where table_schema='tollmark' and table_name like "
      "'traf%'");
  while (tables.next_row()) all += std::string(" union all select cin,cout from ") + tables.text("t");
  tables = db_result();
  db_result r = db.query("select concat(sum(cin),'/',sum(cout)) as s from (" + all + ") as everything");
  const char* s = r && r.next_row() ? r.text("s") : nullptr;
  return s != nullptr ? s : "";
}

template <typename Run>
void measure(benchmark::State& state, figures& f, Run run) {
  const long rows = env_number("TOLLMARK_BENCH_ROWS", 1000000);
  for (auto _ : state) {
    db_connection db(*library);
    if (!connect(db) || !prepare(db, rows)) {
      state.SkipWithError("database not ready");
      return;
    }
    const std::string before = totals(db);
    FILE* devnull = fopen("/dev/null", "w");
    const auto t0 = std::chrono::steady_clock::now();
    f.spans = run(db, devnull);
    const auto t1 = std::chrono::steady_clock::now();
    fclose(devnull);
    if (f.spans < 0) {
      state.SkipWithError("run failed");
      return;
    }
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.rows = rows - number(db, "select count(*) as n from user");
    f.kept_totals = totals(db) == before;
    state.SetIterationTime(f.seconds);
  }
  state.counters["rows_moved"] = static_cast<double>(f.rows);
  state.counters["rows_per_second"] = f.rate();
  state.counters["spans"] = static_cast<double>(f.spans);
}

compaction_settings settings() {
  compaction_settings s;
  s.actuality = ACTUALITY;
  s.minter = MINTER;
  return s;
}

void BM_SetBased(benchmark::State& state) {
  measure(state, set_based, [](db_connection& db, FILE* out) -> long {
    return run_compaction(db, settings(), out) == 0 ? 1 : -1;
  });
}

void BM_LiteralPattern(benchmark::State& state) {
  const double budget = static_cast<double>(env_number("TOLLMARK_BENCH_LITERAL_SECONDS", 300));
  measure(state, literal,
          [budget](db_connection& db, FILE* out) { return literal_compaction(db, settings(), out, budget); });
}

BENCHMARK(BM_SetBased)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LiteralPattern)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void report(const char* name, const figures& f) {
  printf("%-16s %9lld rows moved in %8.2f s = %10.0f rows/s, totals of user + archives %s\n", name, f.rows,
         f.seconds, f.rate(), f.kept_totals ? "kept" : "CHANGED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  db_library lib;
  library = &lib;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report("set-based", set_based);
  report("literal pattern", literal);
  if (literal.rate() > 0) printf("ratio set-based / literal: %.1f\n", set_based.rate() / literal.rate());
  return 0;
}
