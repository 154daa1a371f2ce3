/*
 * Classifies the benchmark's workloads and generates the data they run on. The workload predicates
 * mostly reduce a value with CommonForm and test the result, while the questions about how a run
 * is carried out compare the original value, since the reduction erases that difference. The
 * generated data has no stored state: Mix and Permuted turn an index, id or seed into keys and
 * field values, so the same arguments give the same record in whatever order they are asked for.
 * WritePeopleCsv joins the two generators, taking ids from PersonId and records from MakePerson.
 */
#include "peers/workload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

struct NamedWorkload {
    Workload workload;
    const char* name;
};

// Searched in both directions, by value and by name, so both columns must stay free of duplicates.
// A workload without a row here prints as "?" and cannot be chosen by name.
constexpr NamedWorkload kNames[] = {
    {Workload::AddCommitEach, "add-commit-each"},
    {Workload::BulkAdd, "bulk-add"},
    {Workload::BulkAddTransaction, "bulk-add-txn"},
    {Workload::AppendBuild, "append-build"},
    {Workload::ReadRandom, "read-random"},
    {Workload::ReadRandomDenyWrite, "read-random-dw"},
    {Workload::ReadRandomStore, "read-random-store"},
    {Workload::ReadRandomStoreDenyWrite, "read-random-store-dw"},
    {Workload::ScanIdForward, "scan-id-forward"},
    {Workload::ScanIdForwardDenyWrite, "scan-id-forward-dw"},
    {Workload::ScanIdBackward, "scan-id-backward"},
    {Workload::ScanIdBackwardDenyWrite, "scan-id-backward-dw"},
    {Workload::ScanNameForward, "scan-name-forward"},
    {Workload::ScanNameForwardDenyWrite, "scan-name-forward-dw"},
    {Workload::ScanNameBackward, "scan-name-backward"},
    {Workload::ScanNameBackwardDenyWrite, "scan-name-backward-dw"},
    {Workload::ScanRecordOrder, "scan-record-order"},
    {Workload::ScanRecordOrderDenyWrite, "scan-record-order-dw"},
    {Workload::UpdateName, "update-name"},
    {Workload::UpdateNameTransaction, "update-name-txn"},
    {Workload::DeleteRandom, "delete-random"},
    {Workload::DeleteRandomTransaction, "delete-random-txn"},
    {Workload::BuildKey, "build-key"},
    {Workload::Import, "import"},
};

// A well-mixed 64-bit hash (splitmix64's finalizer).
uint64_t Mix(uint64_t x) {
    // Without this addition zero would map to zero, as the shifts and multiplications below leave
    // it unchanged. Each step is reversible, so distinct inputs give distinct hashes.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A fixed pseudo-random permutation of 0..n-1, one per seed: a four-round
// Feistel network on the smallest 2^(2h) >= n (a bijection of that range,
// whatever the round function), walking the cycle from i until it lands below
// n again (it does: i itself lies on the cycle). Since n > 2^(2h) / 4 for
// n > 1, a walk takes fewer than four steps on average.
// Computed per call, so every store pays the same few nanoseconds in its loop
// and no table is built before the timed span.
uint32_t Permuted(uint32_t i, uint32_t n, uint64_t seed) {
    // Half the width in bits of the permuted range: for n = 1,000,000 it ends at 10, a range of
    // 1,048,576. The comparison is made in 64 bits because n above 2^30 needs half = 16, whose
    // range of 2^32 would overflow 32 bits. The caller must pass i < n, which also rules out n =
    // 0, where the walk below would never end.
    uint32_t half = 1;
    while ((uint64_t{1} << (2 * half)) < n) ++half;
    const uint32_t mask = (uint32_t{1} << half) - 1;
    uint32_t value = i;
    do {
        uint32_t left = value >> half;
        uint32_t right = value & mask;
        for (uint64_t round = 0; round < 4; ++round) {
            // The round number sits in the top byte, clear of the seeds used here and of the right
            // half (at most 16 bits), so the four rounds mix differently.
            const uint32_t mixed = left ^ (static_cast<uint32_t>(Mix(seed ^ (round << 56) ^ right)) & mask);
            left = right;
            right = mixed;
        }
        value = left << half | right;
    } while (value >= n);
    return value;
}

// Text longer than the field is cut at size, and no terminator is written, so readers need the
// field's size.
void FillPadded(char* field, size_t size, const char* text) {
    const size_t length = std::min(std::strlen(text), size);
    std::memset(field, ' ', size);
    std::memcpy(field, text, length);
}

// About eight records share one string key.
uint32_t NameGroups(uint32_t records) { return records / 8 + 1; }

const char* const kCities[] = {"Aberdeen", "Bergen",  "Cork",      "Dresden",   "Esbjerg", "Florence",
                               "Gdansk",   "Hamburg", "Innsbruck", "Jyvaskyla", "Krakow",  "Lyon",
                               "Malmo",    "Nantes",  "Oulu",      "Porto"};

}  // namespace

const char* WorkloadName(Workload workload) {
    for (const NamedWorkload& named : kNames) {
        if (named.workload == workload) return named.name;
    }
    return "?";
}

// The match is exact, including case; on failure *workload is left untouched.
bool WorkloadFromName(const std::string& name, Workload* workload) {
    for (const NamedWorkload& named : kNames) {
        if (name == named.name) {
            *workload = named.workload;
            return true;
        }
    }
    return false;
}

bool NeedsLoadedTable(Workload workload) {
    const Workload common = CommonForm(workload);
    return common != Workload::AddCommitEach && common != Workload::BulkAdd && common != Workload::Import;
}

bool ChangesTable(Workload workload) {
    const Workload common = CommonForm(workload);
    return common == Workload::UpdateName || common == Workload::DeleteRandom || common == Workload::BuildKey;
}

bool InOneTransaction(Workload workload) {
    return workload == Workload::BulkAddTransaction || workload == Workload::UpdateNameTransaction ||
           workload == Workload::DeleteRandomTransaction;
}

bool AppendsThenBuilds(Workload workload) { return workload == Workload::AppendBuild; }

// Works by elimination: a workload that differs from its common form, and is neither a
// transaction, an append-then-build nor the plain store form, must be deny-write. A new kind of
// second form has to be excluded here too, or it would count as deny-write.
bool OpensDenyWrite(Workload workload) {
    return !InOneTransaction(workload) && !AppendsThenBuilds(workload) && CommonForm(workload) != workload &&
           workload != Workload::ReadRandomStore;
}

bool HoldsTableInStore(Workload workload) {
    return workload == Workload::ReadRandomStore || workload == Workload::ReadRandomStoreDenyWrite;
}

// Decoded, a page's entries with their records take a little over twice its
// block (measured: random reads over the 1,000,000 records of a 94 MB file
// with every page kept take the process to 212 MiB); four times leaves room
// for tables whose blocks are fuller.
uint32_t StoreHoldingTable(uint64_t fileBytes) {
    constexpr uint64_t kMebibyte = uint64_t{1} << 20;
    // Rounds up to whole MiB with a floor of 16: a 93,925,888-byte file times four is about 358.3
    // MiB and gives 359, while files up to 4 MiB get 16.
    return static_cast<uint32_t>(std::max<uint64_t>(16, (4 * fileBytes + kMebibyte - 1) / kMebibyte));
}

// Replaces bits 4 to 6 and keeps the others: 0x42 and 0x12 both become 0x22.
uint32_t DenyWriteAccess(uint32_t access) { return (access & ~0x70u) | 0x20u; }

// Applying it twice changes nothing more, since every result falls to the default. A new second
// form needs a case here, or the predicates above treat it as a workload of its own.
Workload CommonForm(Workload workload) {
    switch (workload) {
        case Workload::BulkAddTransaction:
        case Workload::AppendBuild:
            return Workload::BulkAdd;
        case Workload::UpdateNameTransaction:
            return Workload::UpdateName;
        case Workload::DeleteRandomTransaction:
            return Workload::DeleteRandom;
        case Workload::ReadRandomDenyWrite:
        case Workload::ReadRandomStore:
        case Workload::ReadRandomStoreDenyWrite:
            return Workload::ReadRandom;
        case Workload::ScanIdForwardDenyWrite:
            return Workload::ScanIdForward;
        case Workload::ScanIdBackwardDenyWrite:
            return Workload::ScanIdBackward;
        case Workload::ScanNameForwardDenyWrite:
            return Workload::ScanNameForward;
        case Workload::ScanNameBackwardDenyWrite:
            return Workload::ScanNameBackward;
        case Workload::ScanRecordOrderDenyWrite:
            return Workload::ScanRecordOrder;
        default:
            return workload;
    }
}

int32_t PersonId(uint32_t i, uint32_t records) {
    return static_cast<int32_t>(Permuted(i, records, 0x1D5EEDull) + 1);
}

// The seed differs from PersonId's, so visits do not follow the load order. Keys are distinct only
// while n stays below records.
int32_t VisitedId(uint32_t n, uint32_t records) {
    return static_cast<int32_t>(Permuted(n, records, 0x715175EEDull) + 1);
}

int32_t RandomId(uint32_t n, uint32_t records) {
    return static_cast<int32_t>(Mix(0x5EEDull << 32 | n) % records + 1);
}

Person MakePerson(int32_t id, uint32_t records) {
    Person person;
    const uint64_t hash = Mix(static_cast<uint64_t>(id));
    person.id = id;
    char text[32];
    // "customer-" and 11 digits make exactly 20 characters, so the copy below fills the field and
    // drops the terminator.
    std::snprintf(text, sizeof text, "customer-%011u", static_cast<unsigned>(hash % NameGroups(records)));
    std::memcpy(person.name, text, sizeof person.name);
    FillPadded(person.city, sizeof person.city, kCities[(hash >> 20) % 16]);
    person.score = static_cast<int32_t>((hash >> 24) % 100000);
    // Whole hundredths up to 99,999.99, so the CSV's two decimals read back as the same double.
    person.balance = static_cast<double>((hash >> 32) % 10000000) / 100.0;
    person.day = 730000 + static_cast<uint32_t>((hash >> 40) % 20000);
    std::snprintf(text, sizeof text, "account %d opened", id);
    FillPadded(person.note, sizeof person.note, text);
    return person;
}

// The prefix alone sets the result apart from any name MakePerson gives. The round is shifted
// above the bits of a positive id, so each round hashes a different input.
void RenamedName(int32_t id, uint32_t round, char name[20]) {
    const uint64_t hash = Mix(static_cast<uint64_t>(id) ^ (static_cast<uint64_t>(round) << 40));
    char text[32];
    std::snprintf(text, sizeof text, "renamed-%012u", static_cast<unsigned>(hash % 1000000000u));
    std::memcpy(name, text, 20);
}

bool WritePeopleCsv(const std::string& path, uint32_t records) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    std::fputs("ID,NAME,CITY,SCORE,BALANCE,DAY,NOTE\n", out);
    for (uint32_t i = 0; i < records; ++i) {
        const Person person = MakePerson(PersonId(i, records), records);
        // The temporary strings live until the end of this full statement, which keeps their
        // c_str() pointers valid during the call. Fields need no quoting, as the generated texts
        // hold no commas or quotes.
        std::fprintf(out, "%d,%s,%s,%d,%.2f,%u,%s\n", person.id,
                     Trimmed(person.name, sizeof person.name).c_str(),
                     Trimmed(person.city, sizeof person.city).c_str(), person.score, person.balance,
                     person.day, Trimmed(person.note, sizeof person.note).c_str());
    }
    return std::fclose(out) == 0;
}

// Inner spaces stay, and a field of nothing but spaces gives an empty string; size is tested first
// so that nothing before the field is read.
std::string Trimmed(const char* field, size_t size) {
    while (size > 0 && field[size - 1] == ' ') --size;
    return std::string(field, size);
}

}  // namespace bench
