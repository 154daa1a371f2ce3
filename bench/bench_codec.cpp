// Throughput of the page codec: encoding a page's entry tree into a block,
// decoding a block into a balanced entry tree, and the run-length compression
// of entry areas. Pages are shaped like the record tree's: record entries
// (kind byte, table and record numbers big-endian, a record image padded with
// spaces) on leaves, key-only separators on upper pages.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "storage/coding.h"
#include "storage/page_format.h"
#include "storage/tree_entry.h"

namespace {

using pwk::TreeEntry;

// Owns one entry tree together with the sentinel node that stands for "no child" in it. The tree
// functions take that sentinel along with the root, so the two must stay paired for the page's
// whole life.
struct Page {
    TreeEntry* empty = pwk::NewEmptyNode();
    // An empty tree is the sentinel itself. This initializer reads `empty`, so `empty` has to stay
    // declared first.
    TreeEntry* root = empty;
    int level = 0;
    Page() = default;
    // The destructor frees both pointers, so a copy would free the same nodes twice.
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page() {
        // The tree goes first, because freeing it still needs the sentinel to recognize where
        // branches end.
        pwk::FreeEntryTree(root, empty);
        pwk::FreeEmptyNode(empty);
    }
    uint32_t Estimate() { return pwk::PageSizeEstimate(root, empty, level); }
};

// Fills a page until its size estimate reaches `target` bytes.
void Fill(Page& page, int level, uint32_t target, size_t valueLength) {
    // The fixed seed makes the encode and decode benchmarks work on identical pages for the same
    // arguments.
    std::mt19937 rng(42);
    page.level = level;
    uint32_t record = 1000;
    // Checks for room before inserting: with a target of 4096 and 60-byte values, the last
    // insertion starts from an estimate of at most 4018.
    while (page.Estimate() + valueLength + 14 + 4 <= target) {
        uint8_t key[9] = {0x02};
        pwk::StoreBE32(key + 1, 7);
        pwk::StoreBE32(key + 5, record);
        // Steps of 1 to 3 keep the keys distinct and ascending, with gaps between the record
        // numbers.
        record += 1 + rng() % 3;
        std::string value;
        if (level == 0) {
            value = "customer " + std::to_string(rng() % 100000) + " street " + std::to_string(rng() % 999);
            // Pads or cuts the text to exactly `valueLength`, which the room check above counts
            // on.
            value.resize(valueLength, ' ');
        }
        TreeEntry* e = pwk::NewEntry(key, sizeof key, reinterpret_cast<const uint8_t*>(value.data()),
                                     static_cast<uint32_t>(value.size()));
        e->childPage = static_cast<int32_t>(record);
        pwk::EntryTreeInsert(&page.root, e, page.empty);
    }
}

void Shape(benchmark::internal::Benchmark* b) {
    // {level, target estimate, value length}
    b->Args({0, 4096, 60})->Args({0, 15000, 60})->Args({0, 15000, 600})->Args({1, 4096, 0});
}

void BM_EncodePage(benchmark::State& state) {
    Page page;
    Fill(page, static_cast<int>(state.range(0)), static_cast<uint32_t>(state.range(1)),
         static_cast<size_t>(state.range(2)));
    // Taken once, since the loop leaves the tree unchanged; it also serves as the byte count per
    // iteration for the throughput.
    uint32_t estimate = page.Estimate();
    for (auto _ : state) {
        std::vector<uint8_t> image = pwk::EncodePage(page.root, page.empty, page.level, estimate);
        pwk::FillPageForWrite(image, page.root, page.empty, 12);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * estimate);
    state.counters["entries"] = page.root->subtreeSize;
}
BENCHMARK(BM_EncodePage)->Apply(Shape);

void BM_DecodePage(benchmark::State& state) {
    Page page;
    Fill(page, static_cast<int>(state.range(0)), static_cast<uint32_t>(state.range(1)),
         static_cast<size_t>(state.range(2)));
    std::vector<uint8_t> image = pwk::EncodePage(page.root, page.empty, page.level, page.Estimate());
    pwk::FillPageForWrite(image, page.root, page.empty, 12);
    for (auto _ : state) {
        pwk::DecodedPage decoded =
            pwk::DecodePage(image.data(), static_cast<uint32_t>(image.size()), page.empty);
        benchmark::DoNotOptimize(decoded.entries);
        // Each decode builds a new tree, so it is freed inside the loop and the measured time
        // includes that. The sentinel is shared with `page` and must outlive every decoded tree.
        pwk::FreeEntryTree(decoded.entries, page.empty);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pwk::LoadLE16(&image[6]));
    state.counters["block"] = static_cast<double>(image.size());
}
BENCHMARK(BM_DecodePage)->Apply(Shape);

// An entry area of `length` bytes with runs of spaces every so often.
std::vector<uint8_t> Area(size_t length) {
    std::mt19937 rng(3);
    std::vector<uint8_t> area(length);
    for (size_t i = 0; i < length;) {
        // One draw in five gives 4 to 43 spaces, the others a single letter. That averages 4.7
        // spaces and 0.8 letters per draw, so about 85% of the area is spaces.
        size_t run = rng() % 5 == 0 ? 4 + rng() % 40 : 1;
        uint8_t b = run > 1 ? ' ' : static_cast<uint8_t>('a' + rng() % 26);
        // The second bound cuts off a run that would pass the end of the area.
        for (size_t j = 0; j < run && i < length; ++j) area[i++] = b;
    }
    return area;
}

void BM_Compress(benchmark::State& state) {
    std::vector<uint8_t> area = Area(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(area.size() + 10);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pwk::Compress(area.data(), static_cast<uint32_t>(area.size()), out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Compress)->Arg(4096)->Arg(15091);

void BM_Decompress(benchmark::State& state) {
    std::vector<uint8_t> area = Area(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> packed(area.size() + 10);
    // `packed` keeps its full size, so only this returned length tells how many of its bytes are
    // compressed data.
    uint32_t length = pwk::Compress(area.data(), static_cast<uint32_t>(area.size()), packed.data());
    std::vector<uint8_t> out(area.size());
    for (auto _ : state) {
        pwk::Decompress(packed.data(), length, out.data(), static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    // Counts unpacked bytes, as the compression benchmark does, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decompress)->Arg(4096)->Arg(15091);

}  // namespace
