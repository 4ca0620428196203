// IM loopback port allocation of an isolated agent home, fresh each time (no
// record, a new resolver): with all 9,000 candidates free, and with 8,990 of
// them held by listeners of this benchmark, the 10 left free being the last
// ones the walk from the home's start reaches. Each iteration runs both, so
// the "ratio" counter is the held allocation's time over the free one's; the
// listeners are opened and closed outside the measured time.
//
// Needs about 9,100 descriptors: the soft limit is raised to the hard one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"

#include "backend/adapters/sidechannels/imloopback/im_loopback.h"
#include "backend/primitives/applog/level.h"
#include "backend/primitives/sys/unique_fd.h"

namespace {

namespace fs = std::filesystem;
namespace imloopback = zolt::sidechannels::imloopback;
using Clock = std::chrono::steady_clock;

constexpr unsigned kCandidates = 9000;
constexpr unsigned kLeftFree = 10;

bool RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Listeners on every candidate but the `kLeftFree` that precede `start`
// (wrapping): a port someone else holds already counts as held too.
std::vector<zolt::sys::UniqueFd> HoldCandidates(unsigned start) {
  std::vector<zolt::sys::UniqueFd> held;
  held.reserve(kCandidates);
  for (unsigned offset = 0; offset < kCandidates - kLeftFree; ++offset) {
    const int port = 21000 + static_cast<int>((start + offset) % kCandidates);
    zolt::sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0) {
      held.push_back(std::move(fd));
    }
  }
  return held;
}

// One allocation from scratch; false when a slot got no port from the range.
bool AllocateFresh(const fs::path& agent_home, Clock::duration& took) {
  fs::remove(agent_home / "desktop" / imloopback::kRecordName);
  imloopback::IMLoopbackResolver resolver;
  const auto start = Clock::now();
  const imloopback::IMLoopback ports = resolver.Resolve(agent_home);
  took = Clock::now() - start;
  for (const int port : ports.Slots()) {
    if (port < 21000 || port > 29999) return false;
  }
  return true;
}

void BM_PortAllocationFreeVs8990Held(benchmark::State& state) {
  if (!RaiseDescriptorLimit(kCandidates + 256)) {
    state.SkipWithError("cannot open enough descriptors to hold the candidates");
    return;
  }
  zolt::applog::SetBackendThreshold(zolt::applog::Level::kWarn);
  zolt::bench::BenchDir dir;
  const fs::path agent_home = dir.path() / "agent";
  fs::create_directories(agent_home);
  ::setenv("ZOLT_AGENT_DIR", agent_home.c_str(), 1);
  const unsigned start = imloopback::IMLoopbackCandidateStart(agent_home);
  Clock::duration free_total{};
  Clock::duration held_total{};
  for (auto _ : state) {
    Clock::duration free_took{};
    Clock::duration held_took{};
    bool ok = AllocateFresh(agent_home, free_took);
    {
      const std::vector<zolt::sys::UniqueFd> held = HoldCandidates(start);
      ok = ok && AllocateFresh(agent_home, held_took);
    }
    if (!ok) {
      state.SkipWithError("an allocation left the candidate range");
      break;
    }
    free_total += free_took;
    held_total += held_took;
    state.SetIterationTime(std::chrono::duration<double>(held_took).count());
  }
  const double free_s = std::chrono::duration<double>(free_total).count();
  const double held_s = std::chrono::duration<double>(held_total).count();
  state.counters["free_us"] = benchmark::Counter(free_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["held_us"] = benchmark::Counter(held_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = free_s > 0 ? held_s / free_s : 0;
}

BENCHMARK(BM_PortAllocationFreeVs8990Held)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
