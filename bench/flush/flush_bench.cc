// What a flush costs the agent, which does not count meanwhile: the split of
// the table (with the index rebuild), and the whole parent's share with two
// real forks and handshakes; beside it, what the writer child then spends
// writing the same records, which the parent does not wait for.
//
//   flush_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/flush/children.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/flush/accounting_core.h"
#include "common/flush/flush.h"
#include "common/writer/journal.h"
#include "common/records/dump_file.h"
#include "common/records/pending_record.h"
#include "common/records/record_line.h"
#include "common/table/traffic_table.h"
#include "common/writer/writer.h"

namespace {

void quiet(int, const char*) {}

// A directory of the benchmark's own for the files a writer or dump child
// makes, removed at the end; empty when it cannot be made.
struct bench_dir {
  bench_dir() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr ? tmp : "/tmp") + "/flush_bench.XXXXXX";
    if (mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~bench_dir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// The benchmarks' configuration record, table and core, as an agent's main
// would own them.
config_ptr configuration;
record_table table;
accounting_core core(table, configuration);

void setup_config() {
  sys_log_hook() = quiet;
  core.offline_clock = true;  // no alarm: nothing here ticks
  configuration = std::make_unique<config>();
  configuration->writemode = "file";
  configuration->filename = "/dev/null";
  // The writer children journal their batch beside the dump file: a
  // directory of the benchmark's own, not /dev.
  static const bench_dir work;  // removed at the process's exit
  configuration->dumpname = (work.path.empty() ? std::string(".") : work.path) + "/tolleth.dump";
  configuration->fdelay = 60;
  configuration->segment.push_back({0x0000000a, 0x000000ff});
  core.follow_config();
}

// n records, one subscriber each of 10.0.0.0/8 talking to one of 64
// remote hosts; every second one idle long enough to be written.
void fill(int n) {
  table.now = 100000;
  for (int i = 0; i < n; ++i) {
    uint32_t local = 0x0000000au | (static_cast<uint32_t>(i + 1) << 8);
    uint32_t remote = 0x000000c0u | (static_cast<uint32_t>(i % 64) << 24);
    table.now = (i % 2) ? 100000 : 90000;
    table.register_packet(local, remote, 6, 1000, 80, 1500, device_of("eth0"), nullptr, 1);
  }
  table.now = 100000;
}

void clear_all() {
  for (ipdata** chains : {table.plist, table.olist})
    for (int i = 0; i < TABLE_BUCKETS; ++i)
      while (ipdata* r = chains[i]) {
        chains[i] = r->next;
        free_record(r);
      }
  table.reset();
}

// n records split as a flush splits them: the idle half in olist, to be
// written, the active half left in plist.
void fill_and_split(int n) {
  clear_all();
  fill(n);
  split_table(table.plist, table.olist, table.now, configuration->fdelay, 0);
  table.reindex();
}

void reap_all() {
  flush_state& f = core.flush;
  child_set& children = core.children;
  while (f.writing || f.dumping) {
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) break;
    if (pid == children.writepid) f.writing = 0;
    if (pid == children.dumppid) f.dumping = 0;
  }
  children.writer_unreaped = children.dump_unreaped = false;
}

void BM_Split(benchmark::State& state) {
  setup_config();
  core_start(core);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    clear_all();
    fill(n);
    state.ResumeTiming();
    split_counts c = split_table(table.plist, table.olist, table.now, configuration->fdelay, 0);
    table.reindex();
    benchmark::DoNotOptimize(c);
  }
  clear_all();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Split)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The early flush's choice of the idle time (one more pass over the table
// before its split), beside the split itself above.
void BM_EarlyFlushChoice(benchmark::State& state) {
  setup_config();
  core_start(core);
  const int n = static_cast<int>(state.range(0));
  clear_all();
  fill(n);
  for (auto _ : state)
    benchmark::DoNotOptimize(early_flush_delay(table.plist, table.now, static_cast<uint32_t>(n / 4), 3600));
  clear_all();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EarlyFlushChoice)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The parent's whole flush: split, dump child, writer child, freeing.
void BM_FlushParent(benchmark::State& state) {
  setup_config();
  core_start(core);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    reap_all();
    clear_all();
    fill(n);
    state.ResumeTiming();
    write_log(core, 0);
  }
  reap_all();
  clear_all();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FlushParent)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer child's text output of the written half, for comparison.
void BM_WriterLines(benchmark::State& state) {
  setup_config();
  core_start(core);
  const int n = static_cast<int>(state.range(0));
  fill_and_split(n);
  for (auto _ : state) {
    FILE* f = std::fopen("/dev/null", "a");
    benchmark::DoNotOptimize(do_write_list(f, table.olist, *configuration));  // closes f
  }
  clear_all();
  state.SetItemsProcessed(state.iterations() * n / 2);
}
BENCHMARK(BM_WriterLines)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The writer child's whole store of the written half into a real text log
// (spool lock, spool, lines, close), the file emptied between runs: records
// per second of what a writer does with its batch.
void BM_WriterStore(benchmark::State& state) {
  setup_config();
  bench_dir dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  configuration->filename = dir.path + "/traffic.log";
  configuration->dumpname = dir.path + "/tolleth.dump";
  core_start(core);
  const int n = static_cast<int>(state.range(0));
  fill_and_split(n);
  for (auto _ : state) {
    state.PauseTiming();
    unlink(configuration->filename.c_str());
    state.ResumeTiming();
    store_result r = store_records(table.olist, static_cast<uint32_t>(n / 2), *configuration);
    benchmark::DoNotOptimize(r);
  }
  clear_all();
  state.SetItemsProcessed(state.iterations() * n / 2);
}
BENCHMARK(BM_WriterStore)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer child's journal of the written half, the first thing it
// writes: the records named, their spool text written and renamed into
// place (removed again between runs). CPU time: the writes may wait for the
// disk, which the agent does not.
void BM_WriterJournal(benchmark::State& state) {
  setup_config();
  bench_dir dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string spool = dir.path + "/tolleth.dump.spool";
  core_start(core);
  const int n = static_cast<int>(state.range(0));
  fill_and_split(n);
  const std::string origin = new_origin();
  for (auto _ : state) {
    std::unique_ptr<writer_journal> journal = writer_journal::create(spool, origin);
    if (journal == nullptr || !journal->commit(pending_records(table.olist, origin, static_cast<size_t>(n / 2)))) {
      state.SkipWithError("journal failed");
      break;
    }
    state.PauseTiming();
    unlink(journal->path().c_str());
    state.ResumeTiming();
  }
  clear_all();
  state.SetItemsProcessed(state.iterations() * n / 2);
}
BENCHMARK(BM_WriterJournal)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The dump child's file, written as that child writes it (dump_file.h): the
// half of the table still active and the half handed to the writer, as
// pending lines, into the temporary, synced and renamed over the dump; CPU
// time, and the wall time with the sync.
void BM_DumpFile(benchmark::State& state) {
  setup_config();
  bench_dir dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dump = dir.path + "/tolleth.dump";
  core_start(core);
  const int n = static_cast<int>(state.range(0));
  fill_and_split(n);
  flush_mark mark;
  mark.agent = flush_agent_name(dump);
  mark.id = {1, 1};
  mark.origin = new_origin();
  for (auto _ : state) {
    const dump_write_result written =
        write_dump_file(dump, 0640, mark, table_records(table.plist),
                        pending_records(table.olist, mark.origin, table_records(table.olist).size()), *configuration,
                        system_clock_now);
    if (!written.ok) {
      state.SkipWithError("dump failed");
      break;
    }
  }
  clear_all();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DumpFile)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
