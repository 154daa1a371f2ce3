#include "peers/workload.h"

#include <cstdio>
#include <cstring>
#include <numeric>

namespace bench {

namespace {

struct NamedWorkload {
    Workload workload;
    const char* name;
};

constexpr NamedWorkload kNames[] = {
    {Workload::AddCommitEach, "add-commit-each"},
    {Workload::BulkAdd, "bulk-add"},
    {Workload::BulkAddTransaction, "bulk-add-txn"},
    {Workload::ReadRandom, "read-random"},
    {Workload::ScanIdForward, "scan-id-forward"},
    {Workload::ScanIdBackward, "scan-id-backward"},
    {Workload::ScanNameForward, "scan-name-forward"},
    {Workload::ScanNameBackward, "scan-name-backward"},
    {Workload::ScanRecordOrder, "scan-record-order"},
    {Workload::UpdateName, "update-name"},
    {Workload::UpdateNameTransaction, "update-name-txn"},
    {Workload::DeleteRandom, "delete-random"},
    {Workload::DeleteRandomTransaction, "delete-random-txn"},
};

// A well-mixed 64-bit hash (splitmix64's finalizer).
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The first of the candidates that is coprime to n, so that i * it mod n
// visits every residue once.
uint64_t CoprimeMultiplier(uint32_t n, const uint64_t (&candidates)[3]) {
    for (uint64_t candidate : candidates) {
        if (std::gcd<uint64_t, uint64_t>(candidate, n) == 1) return candidate;
    }
    return 1;
}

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
    const Workload batched = BatchedForm(workload);
    return batched != Workload::AddCommitEach && batched != Workload::BulkAdd;
}

bool ChangesTable(Workload workload) {
    const Workload batched = BatchedForm(workload);
    return batched == Workload::UpdateName || batched == Workload::DeleteRandom;
}

bool InOneTransaction(Workload workload) { return BatchedForm(workload) != workload; }

Workload BatchedForm(Workload workload) {
    switch (workload) {
        case Workload::BulkAddTransaction:
            return Workload::BulkAdd;
        case Workload::UpdateNameTransaction:
            return Workload::UpdateName;
        case Workload::DeleteRandomTransaction:
            return Workload::DeleteRandom;
        default:
            return workload;
    }
}

int32_t PersonId(uint32_t i, uint32_t records) {
    static const uint64_t kCandidates[3] = {1000003, 1000033, 1000037};
    return static_cast<int32_t>((i * CoprimeMultiplier(records, kCandidates)) % records + 1);
}

int32_t VisitedId(uint32_t n, uint32_t records) {
    static const uint64_t kCandidates[3] = {7919, 7927, 7933};
    return static_cast<int32_t>((n * CoprimeMultiplier(records, kCandidates) + records / 3) % records + 1);
}

int32_t RandomId(uint32_t n, uint32_t records) {
    return static_cast<int32_t>(Mix(0x5EEDull << 32 | n) % records + 1);
}

Person MakePerson(int32_t id, uint32_t records) {
    Person person;
    const uint64_t hash = Mix(static_cast<uint64_t>(id));
    person.id = id;
    char text[32];
    std::snprintf(text, sizeof text, "customer-%011u", static_cast<unsigned>(hash % NameGroups(records)));
    std::memcpy(person.name, text, sizeof person.name);
    FillPadded(person.city, sizeof person.city, kCities[(hash >> 20) % 16]);
    person.score = static_cast<int32_t>((hash >> 24) % 100000);
    person.balance = static_cast<double>((hash >> 32) % 10000000) / 100.0;
    person.day = 730000 + static_cast<uint32_t>((hash >> 40) % 20000);
    std::snprintf(text, sizeof text, "account %d opened", id);
    FillPadded(person.note, sizeof person.note, text);
    return person;
}

void RenamedName(int32_t id, uint32_t round, char name[20]) {
    const uint64_t hash = Mix(static_cast<uint64_t>(id) ^ (static_cast<uint64_t>(round) << 40));
    char text[32];
    std::snprintf(text, sizeof text, "renamed-%012u", static_cast<unsigned>(hash % 1000000000u));
    std::memcpy(name, text, 20);
}

std::string Trimmed(const char* field, size_t size) {
    while (size > 0 && field[size - 1] == ' ') --size;
    return std::string(field, size);
}

}  // namespace bench
