// Record tree throughput: inserting and finding one million entries, in
// ascending and in random key order, in memory (the commit is not measured).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/commit.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"

namespace {

constexpr int kEntries = 1000000;

std::vector<std::string> Keys(bool shuffled) {
    std::vector<std::string> keys(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        char key[16];
        snprintf(key, sizeof key, "k%09d", i);
        keys[i] = key;
    }
    if (shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    return keys;
}

// A file in write mode with an empty tree, in a fresh directory.
struct Workspace {
    Workspace() {
        char pattern[] = "/tmp/pwk-bench-XXXXXX";
        directory = mkdtemp(pattern);
        file.Open((directory + "/bench.pwk").c_str(), 0x112, nullptr);
        file.EndOperation();
        file.EnterWriteMode();
    }
    ~Workspace() {
        pwk::Rollback(file);
        std::filesystem::remove_all(directory);
    }
    std::string directory;
    pwk::PwkFile file;
};

void Insert(benchmark::State& state, bool shuffled) {
    const std::vector<std::string> keys = Keys(shuffled);
    const uint8_t value[24] = {};
    for (auto _ : state) {
        state.PauseTiming();
        auto space = std::make_unique<Workspace>();
        state.ResumeTiming();
        for (const std::string& key : keys) {
            pwk::InsertEntry(space->file,
                             pwk::NewEntry(reinterpret_cast<const uint8_t*>(key.data()),
                                           static_cast<uint32_t>(key.size()), value, sizeof value));
        }
        state.PauseTiming();
        space.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void Find(benchmark::State& state, bool shuffled) {
    const std::vector<std::string> keys = Keys(shuffled);
    const uint8_t value[24] = {};
    Workspace space;
    for (const std::string& key : Keys(false)) {
        pwk::InsertEntry(space.file, pwk::NewEntry(reinterpret_cast<const uint8_t*>(key.data()),
                                                   static_cast<uint32_t>(key.size()), value, sizeof value));
    }
    for (auto _ : state) {
        for (const std::string& key : keys) {
            benchmark::DoNotOptimize(pwk::FindExact(space.file, reinterpret_cast<const uint8_t*>(key.data()),
                                                    static_cast<uint32_t>(key.size())));
        }
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_InsertAscending(benchmark::State& state) { Insert(state, false); }
void BM_InsertRandom(benchmark::State& state) { Insert(state, true); }
void BM_FindAscending(benchmark::State& state) { Find(state, false); }
void BM_FindRandom(benchmark::State& state) { Find(state, true); }

BENCHMARK(BM_InsertAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FindAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FindRandom)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
