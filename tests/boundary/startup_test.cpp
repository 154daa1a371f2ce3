// Start-up and shut-down of the process-wide objects, and the window resource.
#include "boundary/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/redirection.h"
#include "hvrunx/host_state.h"
#include "resources/window_resource.h"
#include "transactions/transactions.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

int startupInstance;  // its address is the instance the test starts the module under

TEST(Startup, RoutinesCreateAndReleaseTheProcessObjects) {
    // The rest of the test uses what this call creates, so a failure stops it here. The same
    // address is handed to __systerm at the end.
    ASSERT_EQ(__sysinit(&pwk::kModuleDescriptor, &startupInstance), 0);
    EXPECT_EQ(pwk::ITMLIST.type, &pwk::kItemListType);
    EXPECT_STREQ(pwk::kItemListType.nameText, "ITMLIST:ITMNAME");
    EXPECT_EQ(pwk::ITMLIST.count, 0u);
    ASSERT_NE(pwk::RemoteFileTable(), nullptr);
    EXPECT_EQ(pwk::Transactions().explicitTcfName, nullptr);
    EXPECT_EQ(pwk::Transactions().tcfNameCount, 0);

    // Entries are created empty and release their texts when destroyed.
    const uintptr_t key[2] = {0x1234, 0};
    auto* entry = static_cast<pwk::RemoteFileEntry*>(pwk::RemoteFileTable()->HAdd(key));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->remoteValue, nullptr);
    EXPECT_EQ(entry->driverName, nullptr);
    // The texts come from malloc because the entry takes them over; the test never frees them.
    // Their bytes are never read, only their release matters.
    entry->remoteValue = static_cast<char*>(std::malloc(8));
    entry->driverName = static_cast<char*>(std::malloc(9));
    // A second entry stays in the table until the table goes at shut-down.
    const uintptr_t other[2] = {0x5678, 7};
    auto* kept = static_cast<pwk::RemoteFileEntry*>(pwk::RemoteFileTable()->HAdd(other));
    ASSERT_NE(kept, nullptr);
    // Only one text is set, so shut-down also meets an entry whose other text is still null.
    kept->driverName = static_cast<char*>(std::malloc(9));
    // Removes the first entry while the table lives on; the answer 1 is for the one entry removed.
    EXPECT_EQ(pwk::RemoteFileTable()->HDelete(key), 1);

    // Shut-down is given something to clear in each object: a name, a counted list of one name and
    // a queue item. Without them the checks after __systerm would hold from the start.
    pwk::Transactions().explicitTcfName = static_cast<char*>(std::malloc(4));
    pwk::Transactions().tcfNames[0] = static_cast<char*>(std::malloc(4));
    pwk::Transactions().tcfNameCount = 1;
    // The item must be itemSize bytes long. The temporary string lives until the end of this
    // statement, so its data is valid during the call.
    HvHost_QueueAppend(&pwk::ITMLIST, std::string(pwk::kItemListType.itemSize, 'n').data());

    __systerm(&startupInstance);
    EXPECT_EQ(pwk::RemoteFileTable(), nullptr);
    EXPECT_EQ(pwk::Transactions().explicitTcfName, nullptr);
    EXPECT_EQ(pwk::Transactions().tcfNameCount, 0);
    EXPECT_EQ(pwk::ITMLIST.count, 0u);
}

// Reads the window-definition format of scripts/make-pwkdial.py.
class DabReader {
public:
    // Keeps only the pointer, so the bytes must outlive the reader.
    DabReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Ok() const { return ok_; }
    // Ask Ok() too: a failed read doesn't move the position, so this alone doesn't tell why
    // reading stopped.
    bool AtEnd() const { return at_ == size_; }
    uint16_t U16() {
        if (!Need(2)) return 0;
        // Low byte first: the bytes 0x2C, 0x01 give 300.
        uint16_t v = static_cast<uint16_t>(data_[at_] | data_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    uint8_t U8() { return Need(1) ? data_[at_++] : 0; }
    std::string Text() {
        // A text is a 16-bit length and then that many bytes, with no terminator. If the length
        // can't be read, Need(0) still answers false and the text is empty.
        uint16_t length = U16();
        if (!Need(length)) return {};
        std::string text(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return text;
    }

private:
    bool Need(size_t n) {
        // Once a read fails, all later ones fail too, so callers can check once at the end. The
        // position never passes size_, so the subtraction can't wrap.
        ok_ = ok_ && size_ - at_ >= n;
        return ok_;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

struct Control {
    uint8_t kind;
    std::string label;
    std::string picture;
    bool operator==(const Control&) const = default;
};
struct Window {
    std::string title, procedure, font;
    std::vector<Control> controls;
    bool operator==(const Window&) const = default;
};

constexpr uint8_t kEntry = 1, kList = 2, kButton = 3;

TEST(WindowResource, HoldsTheTwoWindows) {
    DabReader in(pwk::kWindowResource, pwk::kWindowResourceSize);
    std::string magic;
    // The magic has no length before it, unlike the other texts, and is read byte by byte.
    for (int i = 0; i < 4; ++i) magic += static_cast<char>(in.U8());
    EXPECT_EQ(magic, "DAB1");
    EXPECT_EQ(in.U16(), 1);
    EXPECT_EQ(in.Text(), "drvdial$pwkdial");
    // A failed read gives a count of 0, so a short resource yields no windows instead of a wild
    // size.
    std::vector<Window> windows(in.U16());
    for (Window& w : windows) {
        w.title = in.Text();
        w.procedure = in.Text();
        w.font = in.Text();
        // The values aren't compared, but the ten bytes must be read to reach the control count.
        for (int i = 0; i < 5; ++i) in.U16();  // font size and frame
        w.controls.resize(in.U16());
        for (Control& c : w.controls) {
            c.kind = in.U8();
            c.label = in.Text();
            c.picture = in.Text();
            for (int i = 0; i < 5; ++i) in.U16();  // frame and flags
        }
    }
    // Stops before the comparison if any read ran short; the next check finds bytes left over
    // after the last window.
    ASSERT_TRUE(in.Ok());
    EXPECT_TRUE(in.AtEnd());
    const std::vector<Window> expected = {
        {"Select",
         "P3$PICKWIN",
         "MS Sans Serif",
         {{kList, "&Name", "s20"}, {kButton, "&OK", ""}, {kButton, "&Cancel", ""}}},
        {"Import File",
         "P4$SELECTFILEWIN",
         "MS Sans Serif",
         {{kEntry, "File&name :", "s80"},
          {kButton, "...", ""},
          {kEntry, "O&wner :", "s80"},
          {kEntry, "O&ptions :", "s255"},
          {kButton, "&OK", ""},
          {kButton, "&Cancel", ""}}},
    };
    EXPECT_EQ(windows, expected);
}

#if defined(_WIN32)
TEST(WindowResource, TheDllCarriesTheSameBytes) {
    HMODULE library = LoadLibraryA("HVPWKX.dll");
    ASSERT_NE(library, nullptr);
    HRSRC found = FindResourceA(library, pwk::kWindowResourceName, pwk::kWindowResourceType);
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(library, found);
    ASSERT_NE(loaded, nullptr);
    // The pointer leads into the loaded module, so the comparison has to come before FreeLibrary.
    const uint8_t* bytes = static_cast<const uint8_t*>(LockResource(loaded));
    // Equal sizes must be certain first, or memcmp could read past the end of the resource.
    ASSERT_EQ(SizeofResource(library, found), pwk::kWindowResourceSize);
    EXPECT_EQ(std::memcmp(bytes, pwk::kWindowResource, pwk::kWindowResourceSize), 0);
    FreeLibrary(library);
}
#endif

}  // namespace
