// Record tree throughput: inserting and finding one million entries, in
// ascending and in random key order, in memory (the commit is not measured);
// and the page table holding as many dirty pages as a file joined to a
// transaction keeps until its commit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/commit.h"
#include "storage/page_cache.h"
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
        state.counters["dirty pages"] = space->file.dirtyCount;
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

// N dirty pages as a transaction leaves them: every page new (a temporary
// number), every other one since given a block, as a commit or a move gives
// them. The numbers, in an order unrelated to the table's.
std::vector<int32_t> MakeDirtyPages(pwk::PwkFile& file, int32_t count) {
    std::vector<int32_t> numbers;
    numbers.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        pwk::CachedPage* page = pwk::NewPage(file, 0);
        if (i % 2 == 0) pwk::Renumber(page, i);
        numbers.push_back(page->pageNumber);
    }
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
    return numbers;
}

// Fetches of cached dirty pages, each search and update of the tree fetching
// one per level.
void BM_FetchDirtyPages(benchmark::State& state) {
    Workspace space;
    space.file.joined = true;
    const std::vector<int32_t> numbers = MakeDirtyPages(space.file, static_cast<int32_t>(state.range(0)));
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pwk::FetchPage(space.file, numbers[next]));
        if (++next == numbers.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Making N dirty pages and destroying every one, as a commit retires them or a
// rollback discards them.
void BM_MakeAndDestroyDirtyPages(benchmark::State& state) {
    Workspace space;
    space.file.joined = true;
    for (auto _ : state) {
        MakeDirtyPages(space.file, static_cast<int32_t>(state.range(0)));
        pwk::DiscardAll(space.file);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InsertAscending(benchmark::State& state) { Insert(state, false); }
void BM_InsertRandom(benchmark::State& state) { Insert(state, true); }
void BM_FindAscending(benchmark::State& state) { Find(state, false); }
void BM_FindRandom(benchmark::State& state) { Find(state, true); }

BENCHMARK(BM_InsertAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FindAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FindRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FetchDirtyPages)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MakeAndDestroyDirtyPages)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
