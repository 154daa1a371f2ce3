// The record tree, its cursors, the page cache under it and the allocation of
// blocks, checked against a std::map model.
#include "engine_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::CachedPage;
using pwk::TreeCursor;
using pwk::TreeEntry;

// args: file, value. Commits the entry "other" with the value.
PWK_CHILD(CommitOther) {
    pwk::PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    file.EnterWriteMode();
    Put(file, B("other"), B(args[1]));
    return static_cast<int>(file.EndOperation());
}

// args: file, key, value. Commits the entry with the value.
PWK_CHILD(CommitKeyValue) {
    pwk::PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    file.EnterWriteMode();
    Put(file, B(args[1]), B(args[2]));
    return static_cast<int>(file.EndOperation());
}

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        file = OpenFile(name);
        file->EnterWriteMode();
    }
    void Commit() { ASSERT_EQ(file->EndOperation(), 0u); }
    void Reopen() {
        file->Close();
        file = OpenFile(name);
        file->EnterWriteMode();
    }
    TreeShape Check() {
        Model contents;
        TreeShape shape = CheckTree(*file, &contents);
        EXPECT_EQ(contents, model);
        return shape;
    }
    void PutBoth(const Bytes& key, const Bytes& value) {
        Put(*file, key, value);
        model[key] = value;
    }
    void EraseBoth(const Bytes& key) {
        Erase(*file, key);
        model.erase(key);
    }
    static Bytes Numbered(int i) {
        char key[16];
        snprintf(key, sizeof key, "n%06d", i);
        return B(key);
    }

    pwk::test::TempDir dir;
    std::string name = dir.File("tree.pwk");
    std::unique_ptr<pwk::PwkFile> file;
    Model model;
};

// Random inserts, replacements and deletes of entries of every size, with the
// tree checked after each batch and the regions after each commit.
TEST_F(TreeTest, RandomChangesKeepEveryInvariant) {
    std::mt19937 random(20261222);
    const size_t sizes[] = {0, 3, 20, 120, 700, 3000, 9000, 15000};
    for (int batch = 0; batch < 40; ++batch) {
        for (int i = 0; i < 150; ++i) {
            int action = std::uniform_int_distribution<int>(0, 9)(random);
            if (action < 3 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(random));
                EraseBoth(it->first);
            } else {
                size_t size = sizes[std::uniform_int_distribution<size_t>(0, batch < 20 ? 5 : 7)(random)];
                if (size > 1000 && action < 8) size = 20;
                PutBoth(RandomKey(random, batch % 3 == 0 ? 40 : 8), RandomValue(random, size));
            }
        }
        TreeShape shape = Check();
        if (batch % 4 == 3) {
            Commit();
            CheckRegions(*file, Check());
        }
        if (batch % 10 == 9) Reopen();
        (void)shape;
    }
    // Shrink back to nothing: pages empty, are freed, and the tree stays whole.
    while (!model.empty()) {
        EraseBoth(model.begin()->first);
        if (model.size() % 97 == 0) Check();
    }
    Commit();
    TreeShape shape = Check();
    CheckRegions(*file, shape);
    Reopen();
    EXPECT_TRUE(ReadAll(*file).empty());
}

// Reading in key order by a copy of the last key, both ways, while entries
// next to the position come and go, pages split and free, and pages leave the
// cache: every step must give the model's neighbour.
TEST_F(TreeTest, NeighboursByKeyCopyWhileTheTreeChanges) {
    for (int i = 0; i < 6000; i += 2) PutBoth(Numbered(i), Bytes(30, 1));
    Commit();
    std::mt19937 random(7);
    for (int direction : {1, -1}) {
        Bytes position = direction > 0 ? Bytes{} : Numbered(999999);
        for (int step = 0; step < 3000; ++step) {
            std::unique_ptr<TreeEntry, void (*)(TreeEntry*)> probe(MakeEntry(position, {}), pwk::FreeEntry);
            TreeEntry* found =
                direction > 0 ? pwk::NextEntry(*file, probe.get()) : pwk::PreviousEntry(*file, probe.get());
            auto expected = direction > 0 ? model.upper_bound(position) : model.lower_bound(position);
            if (direction < 0) expected = expected == model.begin() ? model.end() : std::prev(expected);
            if (expected == model.end()) {
                EXPECT_EQ(found, nullptr);
                break;
            }
            ASSERT_NE(found, nullptr) << step;
            ASSERT_EQ(Bytes(found->Key(), found->Key() + found->keyLength), expected->first) << step;
            position = expected->first;
            int action = std::uniform_int_distribution<int>(0, 9)(random);
            int at = std::stoi(std::string(position.begin() + 1, position.end()));
            if (action == 0) PutBoth(Numbered(at + direction), Bytes(30, 2));
            if (action == 1 && model.count(Numbered(at + 2 * direction)))
                EraseBoth(Numbered(at + 2 * direction));
            if (action == 2) PutBoth(Numbered(at + 3 * direction), Bytes(400, 3));
            if (action == 3) {
                // Reaches far away, so that the pages near the position age.
                for (int i = 0; i < 30; ++i) {
                    pwk::FindExact(*file,
                                   Numbered(std::uniform_int_distribution<int>(0, 5999)(random)).data(), 7);
                }
            }
            if (action == 4) Commit();
            if (action == 5) EraseBoth(position);
            if (step % 500 == 250) {
                // Another process's commit: the next operation reloads and
                // frees every cached page.
                Commit();
                ASSERT_EQ(pwk::test::RunChild("CommitOther", {name, std::to_string(step)}), 0);
                model[B("other")] = B(std::to_string(step));
            }
        }
    }
    Check();
}

TEST_F(TreeTest, AscendingInsertsGrowTheRoot) {
    for (int i = 0; i < 20000; ++i) PutBoth(Numbered(i), Bytes(16, 7));
    TreeShape shape = Check();
    EXPECT_GE(shape.levels, 3);
    Commit();
    CheckRegions(*file, Check());
    Reopen();
    EXPECT_EQ(ReadAll(*file), model);
}

// Entries appended in ascending order between other entries, of sizes that
// reach either split threshold, while pages are committed, searched away from
// the cache, and changed next to the appender's leaf: every invariant holds,
// and an entry that is there already is returned and stays as it was.
TEST_F(TreeTest, AppendedEntriesKeepEveryInvariant) {
    for (int i = 0; i < 400; ++i) {
        PutBoth(B("a" + std::to_string(i)), Bytes(20, 1));
        PutBoth(B("z" + std::to_string(i)), Bytes(20, 1));
    }
    Commit();
    auto inRange = [](int i, const char* tail = "") {
        char key[24];
        snprintf(key, sizeof key, "m%06d%s", i, tail);
        return B(key);
    };
    auto size = [](int i) { return i % 500 < 20 ? size_t{3000} : size_t{18}; };
    PutBoth(inRange(700), Bytes(5, 9));  // there already when the appender comes
    std::mt19937 random(5);
    pwk::TreeAppender appender;
    for (int i = 0; i < 6000; ++i) {
        const Bytes key = inRange(i);
        const Bytes value(size(i), static_cast<uint8_t>(i));
        TreeEntry* found = pwk::AppendEntry(*file, appender, MakeEntry(key, value));
        if (i == 700) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(Bytes(found->Value(), found->Value() + found->ValueLength()), Bytes(5, 9));
        } else {
            ASSERT_EQ(found, nullptr) << i;
            model[key] = value;
        }
        switch (i % 997) {
            case 100:
                Commit();
                break;
            case 200:
                for (int k = 0; k < 40; ++k) Find(*file, B("a" + std::to_string(random() % 400)));
                break;
            case 300:
                EraseBoth(inRange(i - 1));
                PutBoth(inRange(i, "0"), Bytes(7, 7));  // just after the last one appended
                break;
            case 500: {
                // Far ahead, past every entry: not into the appender's leaf.
                const Bytes ahead = B("zz" + std::to_string(i));
                ASSERT_EQ(pwk::AppendEntry(*file, appender, MakeEntry(ahead, {})), nullptr);
                model[ahead] = {};
                break;
            }
            case 400:
                // Behind the appender: it descends for it and carries on.
                ASSERT_EQ(pwk::AppendEntry(*file, appender, MakeEntry(inRange(i - 50, "1"), {})), nullptr);
                model[inRange(i - 50, "1")] = {};
                break;
        }
    }
    Check();
    Commit();
    CheckRegions(*file, Check());
    Reopen();
    EXPECT_EQ(ReadAll(*file), model);
}

// Entries appended at the end of the tree fill each leaf up to a split
// threshold before they start the next, where ordinary inserts in the same
// order split each full leaf in the middle and leave it half full.
TEST_F(TreeTest, AppendedEntriesFillLeaves) {
    pwk::test::TempDir other;
    auto ordinary = OpenFile(other.File("ordinary.pwk"));
    ordinary->EnterWriteMode();
    pwk::TreeAppender appender;
    for (int i = 0; i < 20000; ++i) {
        const Bytes value(i % 300 < 10 ? 2000 : 16, 7);
        ASSERT_EQ(pwk::AppendEntry(*file, appender, MakeEntry(Numbered(i), value)), nullptr);
        pwk::InsertEntry(*ordinary, MakeEntry(Numbered(i), value));
        model[Numbered(i)] = value;
    }
    const TreeShape appended = Check();
    Model contents;
    const TreeShape inserted = CheckTree(*ordinary, &contents);
    EXPECT_EQ(contents, model);
    EXPECT_LT(appended.leaves.size() * 10, inserted.leaves.size() * 6)
        << appended.leaves.size() << " leaves against " << inserted.leaves.size();
    Commit();
    CheckRegions(*file, Check());

    // Entries right after each of the first ones: many follow the last entry
    // of a leaf and the next one goes past the next leaf's first key, which
    // bounds the leaf kept.
    pwk::TreeAppender between;
    for (int i = 0; i < 3000; ++i) {
        Bytes key = Numbered(i);
        key.push_back('5');
        ASSERT_EQ(pwk::AppendEntry(*file, between, MakeEntry(key, {})), nullptr);
        model[key] = {};
    }
    Check();
}

// A call that keeps a journal (the file held uncommitted changes when it
// began) appends through the ordinary insert, and undoing the call takes the
// appended entries back.
TEST_F(TreeTest, AppendedEntriesAreJournaled) {
    for (int i = 0; i < 3000; i += 2) PutBoth(Numbered(i), Bytes(30, 1));
    {
        pwk::Savepoint call;
        pwk::TreeAppender appender;
        for (int i = 1; i < 3000; i += 2) {
            ASSERT_EQ(pwk::AppendEntry(*file, appender, MakeEntry(Numbered(i), Bytes(30, 2))), nullptr);
        }
        ASSERT_NE(pwk::AppendEntry(*file, appender, MakeEntry(Numbered(2998), {})), nullptr);
        call.Undo();
    }
    Check();
    Commit();
    Reopen();
    EXPECT_EQ(ReadAll(*file), model);
}

TEST_F(TreeTest, SplitThresholds) {
    // Twenty entries (the empty key and 19 of 700 bytes) stay on one page,
    // since its estimate is below 15095.
    for (int i = 0; i < 19; ++i) PutBoth(Numbered(i), Bytes(700 - 7, 1));
    CachedPage* root = pwk::FetchRoot(*file);
    EXPECT_EQ(root->level, 0);
    EXPECT_GT(root->sizeEstimate, 4096u);
    EXPECT_LE(root->sizeEstimate, 15094u);
    // The 21st splits it: the root becomes level 1 with the empty key and the
    // right page's first key.
    PutBoth(Numbered(19), Bytes(700 - 7, 1));
    root = pwk::FetchRoot(*file);
    ASSERT_EQ(root->level, 1);
    ASSERT_EQ(root->entries->subtreeSize, 2u);
    TreeEntry* first = pwk::First(root->entries, file->emptyNode);
    TreeEntry* second = pwk::Successor(first, file->emptyNode);
    EXPECT_EQ(first->keyLength, 0);
    CachedPage* right = pwk::FetchPage(*file, second->childPage);
    TreeEntry* rightFirst = pwk::First(right->entries, file->emptyNode);
    EXPECT_EQ(pwk::CompareKeys(second, rightFirst), 0);
    Check();

    // Few large entries split only above 15094.
    Reopen();
    for (const auto& [key, value] : ReadAll(*file)) EraseBoth(key);
    PutBoth(B("big1"), Bytes(7000, 2));
    PutBoth(B("big2"), Bytes(7000, 3));
    Check();
    root = pwk::FetchRoot(*file);
    EXPECT_EQ(root->level, 1);
    EXPECT_EQ(root->entries->subtreeSize, 1u) << "the leaf of two large entries stays whole";
    PutBoth(B("big3"), Bytes(7000, 4));
    Check();
    root = pwk::FetchRoot(*file);
    EXPECT_EQ(root->entries->subtreeSize, 2u) << "above 15094 the leaf splits";
    Commit();
    CheckRegions(*file, Check());
}

TEST_F(TreeTest, DeletingFirstAndLastEntriesOfLeaves) {
    for (int i = 0; i < 2000; ++i) PutBoth(Numbered(i), Bytes(30, 1));
    Commit();
    TreeShape shape = Check();
    ASSERT_GE(shape.leaves.size(), 4u);
    // The first entry of the third leaf: its separator follows the new first key.
    CachedPage* leaf = pwk::FetchPage(*file, shape.leaves[2]);
    Bytes firstKey(pwk::First(leaf->entries, file->emptyNode)->Key(),
                   pwk::First(leaf->entries, file->emptyNode)->Key() +
                       pwk::First(leaf->entries, file->emptyNode)->keyLength);
    EraseBoth(firstKey);
    Check();
    // Every entry of the second leaf: the leaf is freed and its separator goes.
    leaf = pwk::FetchPage(*file, shape.leaves[1]);
    std::vector<Bytes> keys;
    pwk::ForEachEntry(leaf->entries, file->emptyNode,
                      [&](TreeEntry* e) { keys.emplace_back(e->Key(), e->Key() + e->keyLength); });
    for (const Bytes& key : keys) EraseBoth(key);
    TreeShape after = Check();
    EXPECT_EQ(after.leaves.size(), shape.leaves.size() - 1);
    Commit();
    CheckRegions(*file, Check());
}

TEST_F(TreeTest, SearchesAtTheEdges) {
    for (int i = 0; i < 1500; ++i) PutBoth(Numbered(i), B("v"));
    Commit();
    EXPECT_EQ(pwk::PreviousEntry(*file, Numbered(0).data(), 7), nullptr) << "never the empty key";
    EXPECT_EQ(pwk::PreviousEntry(*file, nullptr, 0), nullptr);
    TreeEntry* last = Find(*file, Numbered(1499));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(pwk::NextEntry(*file, last), nullptr);
    // Next from a probe that is not in the tree, and previous across leaves.
    Bytes probe = B("n000100x");
    TreeEntry* key = MakeEntry(probe, {});
    TreeEntry* next = pwk::NextEntry(*file, key);
    pwk::FreeEntry(key);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Bytes(next->Key(), next->Key() + next->keyLength), Numbered(101));
    for (int i = 1; i < 1500; i += 37) {
        TreeEntry* previous = pwk::PreviousEntry(*file, Numbered(i).data(), 7);
        ASSERT_NE(previous, nullptr);
        EXPECT_EQ(Bytes(previous->Key(), previous->Key() + previous->keyLength), Numbered(i - 1));
    }
    // Keys 41 and 41 00 differ, 41 first.
    PutBoth(Bytes{0x41}, B("a"));
    PutBoth(Bytes{0x41, 0x00}, B("b"));
    EXPECT_EQ(Find(*file, Bytes{0x41})->Value()[0], 'a');
    EXPECT_EQ(Find(*file, Bytes{0x41, 0x00})->Value()[0], 'b');
}

TEST_F(TreeTest, InsertingAnEqualKeyChangesNothing) {
    PutBoth(B("k"), B("one"));
    EXPECT_EQ(InternalErrorOf([&] { pwk::InsertEntry(*file, MakeEntry(B("k"), B("two"))); }), 706);
    Check();
    Commit();
    file->EnterReadMode();
    EXPECT_EQ(InternalErrorOf([&] { pwk::InsertEntry(*file, MakeEntry(B("m"), B(""))); }), 1194);
    EXPECT_EQ(InternalErrorOf([&] { pwk::DeleteEntry(*file, Find(*file, B("k"))); }), 1203);
    file->EnterWriteMode();
    EXPECT_EQ(InternalErrorOf([&] { pwk::DeleteEntry(*file, pwk::FindExact(*file, nullptr, 0)); }), 2410);
}

TEST_F(TreeTest, CursorsSurviveEvictionSplitsAndDeletion) {
    for (int i = 0; i < 8000; i += 2) PutBoth(Numbered(i), Bytes(60, 5));
    Commit();
    Reopen();

    TreeCursor cursor;
    pwk::CursorInit(cursor, *file);
    pwk::CursorPark(cursor, MakeEntry(Numbered(4000), {}), false);
    TreeEntry* entry = pwk::CursorCurrent(cursor);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(cursor.page, nullptr);
    // Reading every page evicts the cursor's page: it keeps a key copy.
    EXPECT_EQ(ReadAll(*file), model);
    EXPECT_EQ(cursor.page, nullptr);
    entry = pwk::CursorCurrent(cursor);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Bytes(entry->Key(), entry->Key() + entry->keyLength), Numbered(4000));

    // Filling its leaf splits it; the cursor finds its entry again.
    for (int i = 4001; i < 4400; i += 2) PutBoth(Numbered(i), Bytes(60, 6));
    entry = pwk::CursorCurrent(cursor);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Bytes(entry->Key(), entry->Key() + entry->keyLength), Numbered(4000));

    // Deleted meanwhile: none, but pinned where the key would be.
    EraseBoth(Numbered(4000));
    EXPECT_EQ(pwk::CursorCurrent(cursor), nullptr);
    EXPECT_NE(cursor.page, nullptr);

    // Insert through the pinned cursor.
    pwk::CursorInsert(cursor, MakeEntry(Numbered(4000), B("back")));
    model[Numbered(4000)] = B("back");
    entry = pwk::CursorCurrent(cursor);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Bytes(entry->Value(), entry->Value() + entry->ValueLength()), B("back"));
    // Change a value in place through the cursor.
    pwk::CursorWillChangeValue(cursor);
    entry->Value()[0] = 'B';
    model[Numbered(4000)] = B("Back");
    Check();
    Commit();
    Reopen();
    Check();
}

// An entry that an exact search found is found again without a descent (its
// leaf the only page fetched) while nothing took an entry out of its leaf.
// Whatever did (a removal, a split, the leaf leaving the cache, another
// process's commit), the search returns the entry in the leaf that holds it
// now: a value changed through that leaf must reach the file.
TEST_F(TreeTest, AFoundEntryIsKnownAgainUntilItsLeafChanges) {
    for (int i = 0; i < 20000; ++i) PutBoth(Numbered(i), Bytes(30, 1));
    Commit();
    ASSERT_GE(Check().levels, 3);
    const auto keyAfter = [](int i, const std::string& tail) {
        Bytes key = Numbered(i);
        key.insert(key.end(), tail.begin(), tail.end());
        return key;
    };
    struct Case {
        const char* what;
        std::function<void(int at)> change;
        bool known;  // the entry is known again without a descent
    };
    const Case cases[] = {
        {"nothing in between", [](int) {}, true},
        {"an insert into its leaf", [&](int at) { PutBoth(keyAfter(at + 1, "a"), B("x")); }, true},
        {"an insert into another leaf", [&](int at) { PutBoth(keyAfter(at + 5000, "a"), B("x")); }, true},
        {"a neighbour removed from its leaf", [&](int at) { EraseBoth(Numbered(at + 1)); }, false},
        {"its leaf split",
         [&](int at) {
             for (int i = 0; i < 120; ++i) PutBoth(keyAfter(at, std::to_string(100 + i)), Bytes(60, 2));
         },
         false},
        {"its leaf left the cache", [&](int) { EXPECT_EQ(ReadAll(*file), model); }, false},
        {"another process's commit changed it",
         [&](int at) {
             Commit();
             const Bytes key = Numbered(at);
             ASSERT_EQ(
                 pwk::test::RunChild("CommitKeyValue", {name, std::string(key.begin(), key.end()), "theirs"}),
                 0);
             model[Numbered(at)] = B("theirs");
             file->EnterWriteMode();
         },
         false},
    };
    int at = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        at += 2000;
        const Bytes key = Numbered(at);
        CachedPage* leaf = nullptr;
        TreeEntry* first = pwk::FindExactWithPage(*file, key.data(), 7, &leaf);
        ASSERT_NE(first, nullptr);
        c.change(at);
        const uint32_t clock = file->cache.useClock;
        TreeEntry* again = pwk::FindExactWithPage(*file, key.data(), 7, &leaf);
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(Bytes(again->Key(), again->Key() + again->keyLength), key);
        EXPECT_EQ(Bytes(again->Value(), again->Value() + again->ValueLength()), model[key]);
        EXPECT_EQ(pwk::Floor(leaf->entries, file->emptyNode, key.data(), 7), again);
        if (c.known) {
            EXPECT_EQ(again, first);
            EXPECT_EQ(file->cache.useClock - clock, leaf->dirty ? 0u : 1u);
        }
        const Bytes mine(again->ValueLength(), 'm');
        ASSERT_TRUE(pwk::ReplaceValue(*file, leaf, again, mine.data(), static_cast<uint32_t>(mine.size())));
        model[key] = mine;
        Commit();
        file->EnterWriteMode();
    }
    Reopen();
    Check();
}

// The insert of a key that a search has just missed goes into the leaf where
// that search ended, fetching only that leaf; once any entry has moved, the
// leaf has gone, or the key is another, the insert descends. Wherever the
// entry went, the tree keeps every invariant and the model's contents.
TEST_F(TreeTest, AnInsertAfterASearchThatMissedItsKeyGoesWhereTheSearchEnded) {
    for (int i = 0; i < 40000; i += 2) PutBoth(Numbered(i), Bytes(30, 1));
    Commit();
    const int levels = Check().levels;
    ASSERT_GE(levels, 3);
    struct Case {
        const char* what;
        std::function<void(int at)> between;
        int inserted;      // the key inserted, as an offset from the one searched
        uint32_t fetches;  // the clean pages the insert fetches: 1 exactly, or at least this many
    };
    const uint32_t path = static_cast<uint32_t>(levels);
    const Case cases[] = {
        {"nothing in between", [](int) {}, 0, 1},
        {"another key inserted", [](int) {}, 2, path},
        {"an entry inserted elsewhere", [&](int at) { PutBoth(Numbered(at + 5001), B("x")); }, 0, 0},
        {"the leaf left the cache", [&](int) { EXPECT_EQ(ReadAll(*file), model); }, 0, path},
    };
    int at = 1001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        at += 2000;
        ASSERT_EQ(Find(*file, Numbered(at)), nullptr);
        c.between(at);
        const Bytes key = Numbered(at + c.inserted);
        const uint32_t clock = file->cache.useClock;
        pwk::InsertEntry(*file, MakeEntry(key, B("new")));
        model[key] = B("new");
        const uint32_t fetched = file->cache.useClock - clock;
        if (c.fetches == 1) {
            EXPECT_EQ(fetched, 1u);
        } else {
            EXPECT_GE(fetched, c.fetches);
        }
        Check();
        Commit();
        file->EnterWriteMode();
    }
    Reopen();
    Check();
}

TEST_F(TreeTest, CursorDeleteBack) {
    for (int i = 0; i < 3000; ++i) PutBoth(Numbered(i), Bytes(30, 1));
    Commit();
    TreeShape shape = Check();
    ASSERT_GE(shape.leaves.size(), 3u);

    TreeCursor cursor;
    TreeCursor other;
    pwk::CursorInit(cursor, *file);
    pwk::CursorInit(other, *file);

    // Inside a leaf: the cursor moves to the predecessor, other cursors detach.
    pwk::CursorPark(cursor, MakeEntry(Numbered(1234), {}), false);
    pwk::CursorPark(other, MakeEntry(Numbered(1234), {}), false);
    ASSERT_NE(pwk::CursorCurrent(cursor), nullptr);
    ASSERT_NE(pwk::CursorCurrent(other), nullptr);
    pwk::CursorDeleteBack(cursor);
    model.erase(Numbered(1234));
    TreeEntry* entry = pwk::CursorCurrent(cursor);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Bytes(entry->Key(), entry->Key() + entry->keyLength), Numbered(1233));
    EXPECT_EQ(other.page, nullptr);
    EXPECT_EQ(pwk::CursorCurrent(other), nullptr) << "its entry was deleted";
    Check();

    // On the first entry of a leaf: the last entry of the previous leaf.
    CachedPage* leaf = pwk::FetchPage(*file, shape.leaves[2]);
    TreeEntry* first = pwk::First(leaf->entries, file->emptyNode);
    Bytes firstKey(first->Key(), first->Key() + first->keyLength);
    auto previous = std::prev(model.find(firstKey));
    pwk::CursorPark(cursor, MakeEntry(firstKey, {}), false);
    ASSERT_NE(pwk::CursorCurrent(cursor), nullptr);
    pwk::CursorDeleteBack(cursor);
    model.erase(firstKey);
    entry = pwk::CursorCurrent(cursor);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Bytes(entry->Key(), entry->Key() + entry->keyLength), previous->first);
    Check();

    // On the first real entry of the tree: the empty key, reported as none.
    pwk::CursorPark(cursor, MakeEntry(model.begin()->first, {}), false);
    ASSERT_NE(pwk::CursorCurrent(cursor), nullptr);
    pwk::CursorDeleteBack(cursor);
    model.erase(model.begin());
    EXPECT_EQ(pwk::CursorCurrent(cursor), nullptr);
    EXPECT_NE(cursor.page, nullptr);
    Check();
    Commit();
    Reopen();
    Check();
}

TEST_F(TreeTest, PageCacheKeepsRecentPagesAndBoundsTheRest) {
    for (int i = 0; i < 12000; ++i) PutBoth(Numbered(i), Bytes(60, 5));
    Commit();
    TreeShape shape = Check();
    ASSERT_GE(shape.leaves.size(), 160u);
    Reopen();
    file->EnterReadMode();
    ASSERT_EQ(file->SyncHeader(), 0u);
    const pwk::PageCache& cache = file->cache;
    ASSERT_EQ(cache.cleanCount, 0u);

    // Up to 19 clean pages nothing is evicted, however often they are fetched.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 19; ++i) pwk::FetchPage(*file, shape.leaves[i]);
    }
    EXPECT_EQ(cache.cleanCount, 19u);
    for (int i = 0; i < 19; ++i) EXPECT_NE(pwk::FindCachedPage(*file, shape.leaves[i]), nullptr);

    // A scan evicts the least recently used page once it has been idle long.
    for (size_t i = 19; i < 80; ++i) pwk::FetchPage(*file, shape.leaves[i]);
    EXPECT_LT(cache.cleanCount, 100u);
    EXPECT_EQ(pwk::FindCachedPage(*file, shape.leaves[0]), nullptr);
    EXPECT_NE(pwk::FindCachedPage(*file, shape.leaves[79]), nullptr);

    // Whatever the pattern, a fetch never leaves more than 100 clean pages.
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        size_t range = i % 500 < 250 ? 110 : shape.leaves.size();
        pwk::FetchPage(*file, shape.leaves[std::uniform_int_distribution<size_t>(0, range - 1)(random)]);
        ASSERT_LE(cache.cleanCount, 100u);
    }

    // A dirty page is fetched without moving between the lists.
    file->EndOperation();
    file->EnterWriteMode();
    ASSERT_EQ(file->SyncHeader(), 0u);
    CachedPage* page = pwk::FetchPage(*file, shape.leaves[5]);
    pwk::MarkDirty(page);
    uint32_t clean = cache.cleanCount;
    EXPECT_EQ(pwk::FetchPage(*file, shape.leaves[5]), page);
    EXPECT_EQ(cache.cleanCount, clean);
    EXPECT_EQ(file->dirtyCount, 1u);
}

// In an empty file the first block of any class lands at unit 0 and every
// higher region starts after it.
TEST(Allocation, FirstBlockOfAnyClassLandsAtUnitZero) {
    for (int sizeClass : {1, 2, 12, 58, 59}) {
        pwk::test::TempDir dir;
        const std::string name = dir.File("first.pwk");
        // A page of one entry of t bytes is stored in 13 + 5 + (5 + t) bytes
        // (the empty key first); a value without runs is not compressed.
        uint32_t total = sizeClass == 59 ? 15071 : 256 * sizeClass - 30;
        Bytes value(total - 1);
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 % 251);
        {
            auto file = OpenFile(name);
            file->EnterWriteMode();
            Put(*file, B("k"), value);
            ASSERT_EQ(file->EndOperation(), 0u);
            file->Close();
        }
        auto file = OpenFile(name);
        const pwk::FileHeader& h = file->header;
        EXPECT_EQ(h.rootPage, 0) << sizeClass;
        for (int s = 1; s < pwk::kSizeClasses; ++s) {
            int32_t start = s < sizeClass ? 0 : s == sizeClass ? 0 : sizeClass;
            int32_t end = s < sizeClass ? 0 : sizeClass;
            EXPECT_EQ(h.regionStart[s], start) << "class " << sizeClass << ", region " << s;
            EXPECT_EQ(h.regionEnd[s], end) << "class " << sizeClass << ", region " << s;
        }
        EXPECT_EQ(pwk::DataEnd(*file), 512u + 256u * sizeClass);
        EXPECT_EQ(ReadAll(*file), (Model{{B("k"), value}}));
    }
}

// Pages of every class grow and shrink; after each commit the regions are
// dense and every block belongs to exactly one page.
TEST_F(TreeTest, RegionsStayDenseAsPagesChangeClass) {
    std::mt19937 random(99);
    std::vector<Bytes> keys;
    for (int i = 0; i < 120; ++i) keys.push_back(Numbered(i * 10));
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 40; ++i) {
            const Bytes& key = keys[std::uniform_int_distribution<size_t>(0, keys.size() - 1)(random)];
            int kind = std::uniform_int_distribution<int>(0, 5)(random);
            if (kind == 0) {
                EraseBoth(key);
            } else {
                size_t size = std::uniform_int_distribution<size_t>(0, kind < 3 ? 400 : 6000)(random);
                PutBoth(key, RandomValue(random, size));
            }
        }
        Commit();
        CheckRegions(*file, Check());
    }
    Reopen();
    CheckRegions(*file, Check());
}

}  // namespace
}  // namespace engine_test
