// Records stored and charged per second into an SQLite billing file by the
// writer (dbdriver sqlite3), against a floor: the same rows loaded into a
// file of the same schema by the sqlite3 shell's .import, in one
// transaction, charging nothing. Both files in WAL, in one directory; one
// run. The writer's rows are dumped for the floor, so both load exactly the
// same rows. The goal is at least 0.7 of the floor's rate while charging.
// The two take turns, ROUNDS times (5; in the environment), each on new
// files, and the medians are compared: on a shared machine one round of
// either side may be far off.
//
//   sqlite_writer_bench [RECORDS [ACCOUNTS [BATCH [DIR]]]]   (100000 2000 5000 $TMPDIR)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/db_writer/bench_records.h"
#include "common/db/db_batch_writer.h"
#include "common/db/db_session.h"
#include "common/records/pending_record.h"
#include "tests/support/db_check.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shell's answer to one statement on the file, its first line.
std::string shell_value(const std::string& file, const std::string& statement) {
  std::string command = "sqlite3 -batch -noheader '" + file + "' \"" + statement + "\"";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "?";
  char line[512] = "";
  if (fgets(line, sizeof line, out) == nullptr) line[0] = '\0';
  pclose(out);
  std::string value = line;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

bool shell(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const unsigned accounts = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 2000;
  const size_t batch = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5000;
  const char* tmp = getenv("TMPDIR");
  std::string dir_template = std::string(argc > 4 ? argv[4] : (tmp != nullptr && *tmp ? tmp : "/tmp")) +
                             "/sqlite-writer-bench.XXXXXX";
  if (mkdtemp(dir_template.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  const std::string writer_file = dir + "/writer.db", floor_file = dir + "/floor.db", rows = dir + "/rows.tsv";
  struct cleanup {
    std::string dir;
    ~cleanup() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};

  std::vector<ipdata> records = bench_records(count, accounts);
  const std::string origin = new_origin();
  std::vector<pending_record> pending;
  for (size_t i = 0; i < count; ++i) pending.push_back({&records[i], origin, i + 1});
  const char* rounds_text = getenv("ROUNDS");
  const int rounds = std::max(1, rounds_text != nullptr ? std::atoi(rounds_text) : 5);

  config conf = test_support::database_config("");
  conf.dbdriver = db_driver::sqlite3;
  conf.mysqldatabase = writer_file;
  db_write_options options;
  options.batch_records = batch;
  std::vector<double> writer_times, floor_times;
  std::string writer_rows, floor_rows, credit_before, credit_after;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& f : {writer_file, floor_file})
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f + suffix);
    {
      db_status status = db_status::ok;
      std::unique_ptr<db_session> s = db_session::open(conf, status);  // gives the file the schema
      if (s == nullptr || !test_support::reset_accounts(*s, accounts)) return 1;
      credit_before = test_support::query_value(*s, "select sum(c_limit) from vgroups");
      if (round == 0)
        printf("SQLite %s, %zu records over %u accounts, %zu a transaction, %d rounds, in %s\n",
               test_support::query_value(*s, "select sqlite_version()").c_str(), count, accounts, batch, rounds,
               dir.c_str());
    }
    auto start = std::chrono::steady_clock::now();
    db_store_outcome outcome = do_write_list_db(pending, conf, options);
    writer_times.push_back(seconds_since(start));
    if (outcome.status != db_status::ok || outcome.newly_stored != count) {
      fprintf(stderr, "the writer's store failed: %s\n", outcome.error.c_str());
      return 1;
    }
    writer_rows = shell_value(writer_file, "select count(*) || ' ' || sum(cin) || ' ' || sum(cout) from user");
    credit_after = shell_value(writer_file, "select sum(c_limit) from vgroups");

    // The floor: the same rows, as the writer stored them, by .import in one
    // transaction into a new file of the same schema, in WAL too.
    if (!shell("sqlite3 -batch '" + writer_file + "' -cmd '.mode tabs' 'select * from user' >'" + rows + "'") ||
        !shell("sqlite3 -batch '" + floor_file + "' <'" + std::string(TOLLMARK_SOURCE) +
               "/packaging/schema-sqlite.sql'") ||
        !shell("sqlite3 -batch '" + floor_file + "' 'pragma journal_mode=WAL' >/dev/null"))
      return 1;
    start = std::chrono::steady_clock::now();
    if (!shell("sqlite3 -batch '" + floor_file + "' 'begin' '.mode tabs' '.import " + rows + " user' 'commit'"))
      return 1;
    floor_times.push_back(seconds_since(start));
    floor_rows = shell_value(floor_file, "select count(*) || ' ' || sum(cin) || ' ' || sum(cout) from user");
    if (writer_rows != floor_rows) {
      fprintf(stderr, "the two files hold different rows: %s | %s\n", writer_rows.c_str(), floor_rows.c_str());
      return 1;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double writer = median(writer_times), floor = median(floor_times);
  const double writer_rate = count / writer, floor_rate = count / floor;
  printf("writer, stored and charged: median %.3f s, %.0f records/s (connect and staff read included; best %.3f s)\n",
         writer, writer_rate, *std::min_element(writer_times.begin(), writer_times.end()));
  printf("sqlite3 .import, one transaction, no charge: median %.3f s, %.0f records/s (best %.3f s)\n", floor,
         floor_rate, *std::min_element(floor_times.begin(), floor_times.end()));
  printf("ratio to the floor: %.2f (goal 0.70)\n", writer_rate / floor_rate);
  printf("rows (count, sum cin, sum cout): %s | %s\n", writer_rows.c_str(), floor_rows.c_str());
  printf("sum of c_limit: %s before, %s after\n", credit_before.c_str(), credit_after.c_str());
  return 0;
}
