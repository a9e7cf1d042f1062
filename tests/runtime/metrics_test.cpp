// The metrics sampler: one tick at a time against a process table the test
// writes, and the real /proc table with a busy service.
#include "runtime/metrics.h"

#include <filesystem>

#include "fixture.h"
#include "runtime/events.h"
#include "runtime/port_scan.h"
#include "runtime/proc_stat.h"

namespace harbrine::testing {
namespace {

class FakeTable : public ProcessTable {
 public:
  std::vector<ProcessUsage> processes;
  std::map<int32_t, std::string> identities;
  int refreshes = 0;

  std::vector<ProcessUsage> refresh(const std::set<int32_t>&) override {
    ++refreshes;
    return processes;
  }
  std::optional<std::string> identity(int32_t pid) override {
    auto it = identities.find(pid);
    if (it == identities.end()) return std::nullopt;
    return it->second;
  }
};

// Groups far above any pid this machine hands out: the teardown signals
// every recorded group, so the fixture clears them first anyway.
constexpr int32_t kGroupA = 90000001;
constexpr int32_t kGroupB = 90000002;

class MetricsTest : public RuntimeTest {
 protected:
  void TearDown() override {
    manager_->with_services([](ServiceTable& services) {
      for (auto& [id, r] : services) {
        if (r.pgid != kGroupA && r.pgid != kGroupB) continue;
        r.pgid.reset();
        r.process_status = ProcessStatus::Stopped;
      }
    });
    RuntimeTest::TearDown();
  }

  uint64_t seed_group(const std::string& id, std::optional<int32_t> pgid,
                      const std::string& project = "proj",
                      ProcessStatus status = ProcessStatus::Running) {
    ServiceRuntime r = new_idle_runtime(project);
    r.process_status = status;
    r.pgid = pgid;
    return seed_run(id, std::move(r));
  }

  void tick(unsigned cpus = 8) { metrics_tick(*manager_, *app_, table_, cpus); }

  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : app_->events_named(name)) out.push_back(e.payload);
    return out;
  }

  FakeTable table_;
};

TEST_F(MetricsTest, GroupTotalsOverTheMachineRoundedToOneDecimal) {
  struct Case {
    const char* name;
    std::vector<ProcessUsage> processes;
    unsigned cpus;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"two processes, 8 CPUs",
       {{10, kGroupA, 150.0f, 100}, {11, kGroupA, 50.0f, 200}, {12, kGroupB, 99.0f, 5}},
       8,
       R"({"metrics":{"web":{"cpu":25.0,"mem_bytes":300}}})"},
      {"half away from zero",
       {{10, kGroupA, 0.25f, 7}},
       1,
       R"({"metrics":{"web":{"cpu":0.3,"mem_bytes":7}}})"},
      {"no CPU count",
       {{10, kGroupA, 40.0f, 7}},
       0,
       R"({"metrics":{"web":{"cpu":40.0,"mem_bytes":7}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->clear_events();
    seed_group("web", kGroupA);
    table_.processes = c.processes;
    tick(c.cpus);
    EXPECT_EQ(payloads(kServiceMetricsEvent), std::vector<std::string>{c.want});
  }
}

TEST_F(MetricsTest, OnlyChangedFiguresAreSentAndAStoppedServiceGetsNullOnce) {
  seed_group("web", kGroupA);
  table_.processes = {{10, kGroupA, 80.0f, 4096}};
  tick();
  tick();  // the same figures
  EXPECT_EQ(payloads(kServiceMetricsEvent).size(), 1u);
  EXPECT_EQ(json::write_compact(get_metrics(*manager_)),
            R"({"web":{"cpu":10.0,"mem_bytes":4096}})");

  table_.processes.clear();  // its processes are gone
  tick();
  tick();
  EXPECT_EQ(payloads(kServiceMetricsEvent),
            (std::vector<std::string>{R"({"metrics":{"web":{"cpu":10.0,"mem_bytes":4096}}})",
                                      R"({"metrics":{"web":null}})"}));
  EXPECT_EQ(json::write_compact(get_metrics(*manager_)), "{}");
}

TEST_F(MetricsTest, NothingRunningRefreshesNothing) {
  seed_group("web", std::nullopt, "proj", ProcessStatus::Stopped);
  tick();
  EXPECT_EQ(table_.refreshes, 0);
}

TEST_F(MetricsTest, HistoryKeepsEightySixSamplesAndGoesQuietWhenIdle) {
  seed_group("idle", std::nullopt, "quiet", ProcessStatus::Stopped);
  for (int i = 0; i < 86; ++i) tick();
  EXPECT_EQ(payloads(kProjectCpuHistoryEvent).size(), 86u);
  tick();  // full of zeros and zero again
  EXPECT_EQ(payloads(kProjectCpuHistoryEvent).size(), 86u);

  // A busy project changes; its ring stays bounded and oldest first.
  seed_group("web", kGroupA, "busy");
  for (int i = 1; i <= 90; ++i) {
    table_.processes = {{10, kGroupA, static_cast<float>(i) * 8.0f, 1}};
    tick();
  }
  const std::string text = json::write_compact(get_cpu_history(*manager_));
  EXPECT_EQ(text.find(R"("busy":[5.0,6.0,7.0,)"), 1u) << text;
  EXPECT_NE(text.find("89.0,90.0]"), std::string::npos) << text;
  size_t commas = 0;
  const std::string busy = text.substr(0, text.find(']'));
  for (char ch : busy) commas += ch == ',';
  EXPECT_EQ(commas, 85u);  // 86 samples

  // The last runtime of a project removed: its ring goes, and that is sent.
  manager_->with_services([](ServiceTable& services) { services.erase("idle"); });
  const size_t before = payloads(kProjectCpuHistoryEvent).size();
  tick();
  const auto sent = payloads(kProjectCpuHistoryEvent);
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().find("quiet"), std::string::npos);
}

TEST_F(MetricsTest, AdoptedRunStopsWhenItsHolderIsGoneOrItsPidWasReused) {
  struct Case {
    const char* name;
    std::optional<std::string> identity_now;  // what the table reads for the pid now
    bool stays;
  };
  for (const Case& c :
       {Case{"same process", "4242:100:5", true}, Case{"pid reused", "4242:200:0", false}}) {
    SCOPED_TRACE(c.name);
    ServiceRuntime r = new_idle_runtime("proj");
    r.process_status = ProcessStatus::Adopted;
    r.pgid = kGroupA;
    r.adopted_pids = {4242};
    r.holder_identities = {{4242, "4242:100:5"}};
    const uint64_t generation = seed_run("web", std::move(r));
    table_.identities = {{4242, *c.identity_now}};
    table_.processes = {{4242, kGroupA, 1.0f, 1}};
    const size_t from = app_->event_count();
    tick();
    const auto status = manager_->with_current_run(
        "web", generation, [](ServiceRuntime& rt) { return rt.process_status; });
    if (c.stays) {
      EXPECT_EQ(status, ProcessStatus::Adopted);
      continue;
    }
    EXPECT_EQ(status, ProcessStatus::Stopped);
    EXPECT_TRUE(wait_status("web", "stopped", 5s, from, generation));
    EXPECT_EQ(app_->events_named(kServiceMetricsEvent).back().payload,
              R"({"metrics":{"web":null}})");
  }
}

TEST_F(MetricsTest, WithoutIdentitiesAnAdoptedGroupLivesWhileItHasProcesses) {
  ServiceRuntime r = new_idle_runtime("proj");
  r.process_status = ProcessStatus::Adopted;
  r.pgid = kGroupA;
  const uint64_t generation = seed_run("web", std::move(r));
  table_.processes = {{10, kGroupA, 1.0f, 1}};
  tick();
  table_.processes.clear();
  tick();
  EXPECT_EQ(manager_->with_current_run("web", generation,
                                       [](ServiceRuntime& rt) { return rt.process_status; }),
            ProcessStatus::Stopped);
}

TEST_F(MetricsTest, ProcTableReadsNamesWithParenthesesAndSpaces) {
  // A program whose name holds ") (" must not shift the fields.
  const auto odd = dir_ / "a) (b c";
  std::filesystem::copy_file("/bin/sleep", odd);
  std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
  Child child({odd.string(), "30"});
  auto table = make_proc_process_table();
  table->refresh({child.pid()});
  bool found = false;
  for (const ProcessUsage& p : table->refresh({child.pid()})) {
    if (p.pid != child.pid()) continue;
    found = true;
    EXPECT_EQ(p.pgid, child.pid());
    EXPECT_GT(p.mem_bytes, 0u);
  }
  EXPECT_TRUE(found);
  auto identity = table->identity(child.pid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->rfind(std::to_string(child.pid()) + ":", 0), 0u);
  // The fields the stops and the port scan read, beside what the system says.
  const std::optional<ProcStat> stat = proc_stat_of(child.pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, getpid());
  EXPECT_EQ(stat->pgrp, child.pid());
  EXPECT_EQ(stat->session, getsid(0));
  EXPECT_FALSE(stat->ended());
  EXPECT_EQ(identity_text(child.pid(), stat->start), *identity);
}

TEST_F(MetricsTest, TheScanAndTheSamplerOfOneTickShareOneWalk) {
  ASSERT_TRUE(start_service(manager_, app_, service("idle", "exec sleep 60")));
  ASSERT_TRUE(wait_status("idle", "running"));
  const std::optional<int32_t> pgid =
      manager_->with_services([](ServiceTable& services) { return services.at("idle").pgid; });
  ASSERT_TRUE(pgid);
  const std::shared_ptr<ProcWalks>& walks = manager_->proc_walks();
  auto table = make_proc_process_table(walks);
  table->refresh({*pgid});
  const auto tick = std::chrono::steady_clock::now();
  PortScanner(manager_, app_).scan_once(tick);
  const std::shared_ptr<const ProcWalk> scans = walks->since(tick, {});
  // The sampler at the same tick reads the scan's walk...
  EXPECT_FALSE(table->refresh({*pgid}).empty());
  EXPECT_EQ(walks->since(tick, {}), scans);
  // ...and never the same one twice: its next refresh walks again.
  table->refresh({*pgid});
  EXPECT_NE(walks->since(tick, {}), scans);
}

// A walk reads again only what may be in the groups asked about: the
// processes of their sessions, and pids that are new or taken by another
// process (their /proc entry is new). Over a /proc the test writes.
TEST(ProcWalksTest, WhatAWalkReadsAgain) {
  struct Fake {
    uint64_t inode;
    ProcStat stat;
  };
  auto process = [](uint64_t inode, int32_t pgrp, int32_t session, uint64_t utime = 0) {
    ProcStat stat;
    stat.state = 'S';
    stat.pgrp = pgrp;
    stat.session = session;
    stat.utime = utime;
    return Fake{inode, stat};
  };
  // 10 leads the service's session and group; 12 is a job of its session;
  // 20 and 21 are in another session.
  std::map<int32_t, Fake> proc{{10, process(1, 10, 10)},
                               {11, process(2, 10, 10)},
                               {12, process(3, 12, 10)},
                               {20, process(4, 20, 20)},
                               {21, process(5, 21, 20)}};
  std::map<int32_t, int> reads;
  ProcWalks walks([&](const KnownStat& known) {
    std::vector<ProcEntry> out;
    for (const auto& [pid, p] : proc) {
      std::optional<ProcStat> stat = known(pid, p.inode);
      if (!stat) {
        ++reads[pid];
        stat = p.stat;
      }
      out.push_back({pid, *stat, p.inode});
    }
    return out;
  });
  auto walk = [&](std::vector<int32_t> groups) {
    std::map<int32_t, ProcStat> out;
    // A moment no walk can have been taken at or after: always a new walk.
    const auto never = std::chrono::steady_clock::time_point::max();
    for (const ProcEntry& p : walks.since(never, groups)->processes) {
      out[p.pid] = p.stat;
    }
    return out;
  };

  walk({10});
  EXPECT_EQ(reads, (std::map<int32_t, int>{{10, 1}, {11, 1}, {12, 1}, {20, 1}, {21, 1}}));
  // 12 joins the group, 11 works, 20 works too, and 21's pid goes to a new
  // process of the service's group.
  proc[12].stat.pgrp = 10;
  proc[11].stat.utime = 7;
  proc[20].stat.utime = 9;
  proc[21] = process(6, 10, 10);
  std::map<int32_t, ProcStat> seen = walk({10});
  EXPECT_EQ(reads, (std::map<int32_t, int>{{10, 2}, {11, 2}, {12, 2}, {20, 1}, {21, 2}}));
  EXPECT_EQ(seen[12].pgrp, 10);
  EXPECT_EQ(seen[11].utime, 7u);
  EXPECT_EQ(seen[21].pgrp, 10);
  EXPECT_EQ(seen[20].utime, 0u);  // not read: it cannot be in the group
  // A walk at the same moment for fewer groups is the same walk; one for a
  // group of the other session (an adopted run) reads that session.
  const std::shared_ptr<const ProcWalk> both =
      walks.since(std::chrono::steady_clock::time_point::max(), {20, 10});
  EXPECT_EQ(walks.since(both->taken, {10}), both);
  EXPECT_EQ(reads[20], 2);
  EXPECT_EQ(both->processes[3].stat.utime, 9u);
}

TEST_F(MetricsTest, BusyServiceShowsCpuAndMemory) {
  ASSERT_TRUE(start_service(manager_, app_, service("busy", "while :; do :; done")));
  ASSERT_TRUE(wait_status("busy", "running"));
  MetricsSampler sampler(manager_, app_, online_cpus(), make_proc_process_table(), 200ms);
  // One busy core on N CPUs reads about 100/N percent (6.7 on 15).
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::string metrics;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < end) {
    const json::Value all = get_metrics(*manager_);
    metrics = json::write_compact(all);
    if (const json::Value* busy = all.find("busy")) {
      const double cpu = busy->find("cpu")->as_double();
      seen = cpu > 0 && busy->find("mem_bytes")->as_double() > 0;
      // One process cannot use more than its one core.
      EXPECT_LE(cpu, 150.0 / online_cpus() + 0.5);
    }
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << metrics;
  sampler.stop();
}

}  // namespace
}  // namespace harbrine::testing
