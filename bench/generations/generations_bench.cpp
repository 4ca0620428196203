// Hashing cost of a validated generation whose directory payload sits at the
// store's bounds (10,000 entries, 1 GiB of files): OpenValidated (records,
// entry point and the whole tree hashed) and Confirm (the same again through
// the held files), each against `sha256sum` over the same files. Every
// iteration runs both, interleaved, so drift of the machine affects both
// alike; the "ratio" counter is our time over sha256sum's.
//
// The tree goes to a fresh directory under $TMPDIR (else /tmp) and is removed
// at exit. ZOLT_BENCH_TREE_MIB sets a smaller total for quick runs (default
// 1024, the bound).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"

#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "backend/adapters/cliinstall/genstore/records.h"
#include "backend/adapters/cliinstall/genstore/store.h"

namespace {

namespace fs = std::filesystem;
namespace gs = zolt::cliinstall::genstore;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 99;  // 100 directories + 9,900 files = 10,000 entries.

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One generation "g1" whose payload is the tree, with its records, written
// directly (a Prepare would copy and flush it all once more).
class BoundTree {
 public:
  BoundTree() {
    root_ = base_.path() / "store";
    payload_ = root_ / "generations" / "g1" / "payload";

    const char* mib_text = std::getenv("ZOLT_BENCH_TREE_MIB");
    const int64_t mib = mib_text != nullptr ? std::atoll(mib_text) : 1024;
    const int64_t file_size = mib * 1024 * 1024 / (kDirs * kFilesPerDir);
    std::mt19937_64 random(42);
    std::string bytes(static_cast<std::size_t>(file_size), '\0');
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = payload_ / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
          const uint64_t word = random();
          std::memcpy(bytes.data() + i, &word, 8);
        }
        WriteBytes(dir / ("f" + std::to_string(f)), bytes);
      }
    }
    const gs::TreeEntries tree = gs::DirectoryTreeReceipt(payload_).value();
    const gs::GenerationTreeEntry& entry = tree[1];  // d0/f0.
    gs::GenerationMetadata metadata{.schema = 2, .profile_id = "bench", .generation_id = "g1", .version = "1",
                                    .relative_binary = entry.path};
    gs::GenerationReceipt receipt{.schema = 2, .artifact_sha256 = entry.sha256, .artifact_size = -1,
                                  .payload_sha256 = entry.sha256, .payload_size = entry.size, .tree = tree};
    gs::GenerationRuntime runtime{.schema = 2, .state = "not_provisioned", .paths = std::vector<std::string>{}};
    const fs::path dir = root_ / "generations" / "g1";
    WriteBytes(dir / "metadata.json", gs::EncodeMetadataFile(metadata).value());
    WriteBytes(dir / "receipt.json", gs::EncodeReceiptFile(receipt).value());
    WriteBytes(dir / "runtime.json", gs::EncodeRuntimeFile(runtime).value());
  }
  const fs::path& root() const { return root_; }

  // sha256sum over every file of the payload, output discarded.
  bool Sha256sum() const {
    const std::string command =
        "cd '" + payload_.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  zolt::bench::BenchDir base_;  // First member: made before and removed after the rest.
  fs::path root_;
  fs::path payload_;
};

// One for the binary: every run of the benchmark reads the same tree.
BoundTree& Tree() {
  static BoundTree tree;
  return tree;
}

void Report(benchmark::State& state, Clock::duration ours, Clock::duration baseline) {
  using Seconds = std::chrono::duration<double>;
  state.counters["ours_s"] = benchmark::Counter(Seconds(ours).count() / static_cast<double>(state.iterations()));
  state.counters["sha256sum_s"] =
      benchmark::Counter(Seconds(baseline).count() / static_cast<double>(state.iterations()));
  state.counters["ratio"] = Seconds(ours).count() / Seconds(baseline).count();
}

// Times `ours` against sha256sum, interleaved, once per iteration.
template <typename Ours>
void RaceSha256sum(benchmark::State& state, Ours ours) {
  Clock::duration ours_total{};
  Clock::duration baseline_total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = ours();
    const auto middle = Clock::now();
    const bool summed = Tree().Sha256sum();
    const auto end = Clock::now();
    if (!done.has_value() || !summed) {
      state.SkipWithError(done.has_value() ? "sha256sum failed" : done.error().Text().c_str());
      return;
    }
    ours_total += middle - start;
    baseline_total += end - middle;
  }
  Report(state, ours_total, baseline_total);
}

void BM_OpenValidatedVsSha256sum(benchmark::State& state) {
  gs::GenerationStore store = gs::NewGenerationStore(Tree().root()).value();
  RaceSha256sum(state, [&] { return store.OpenValidated("g1"); });
}

void BM_ConfirmVsSha256sum(benchmark::State& state) {
  gs::GenerationStore store = gs::NewGenerationStore(Tree().root()).value();
  auto generation = store.OpenValidated("g1");
  if (!generation.has_value()) {
    state.SkipWithError(generation.error().Text().c_str());
    return;
  }
  RaceSha256sum(state, [&] { return generation->Confirm(); });
}

BENCHMARK(BM_OpenValidatedVsSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ConfirmVsSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
