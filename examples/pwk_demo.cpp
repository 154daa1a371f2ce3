// pwk_demo: loads the Pinewick driver the way a host runtime does, shows what
// its registration record says, declares a file and shows the driver's answers
// to a few calls.
//
//   pwk_demo [path of the driver library]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/operations.h"
#include "hvrunx/program.h"

namespace {

// Registration fields after the entry pointer move with the pointer size.
size_t At(size_t offset32) {
    // Callers pass offsets of the 32-bit layout, where extra is 0. With 8-byte pointers extra is
    // 4: offset 75 stays, 115 becomes 119, and 174 becomes 182, because the lists pointer at 170
    // widens as well.
    const size_t extra = sizeof(void*) - 4;
    return offset32 >= 174 ? offset32 + 2 * extra : offset32 >= 110 ? offset32 + extra : offset32;
}

// T must have the exact width of the field. The copy goes through memcpy because fields such as
// the one at 115 lie at odd addresses, where a direct typed load would be undefined.
template <typename T>
T Read(const uint8_t* registration, size_t offset32) {
    T value;
    std::memcpy(&value, registration + At(offset32), sizeof value);
    return value;
}

void ShowRegistration(const hv::Driver& driver) {
    const uint8_t* reg = driver.Registration();
    // Gives a pointer into the record itself, so each text must end in a NUL there for %s to stop.
    auto text = [&](size_t offset) { return reinterpret_cast<const char*>(reg + At(offset)); };
    std::printf("Driver       %s (%s), server %s\n", text(0), text(21), text(174));
    std::printf("Description  %s\n", text(75));
    std::printf("Notice       %s\n", text(34));
    std::printf("Limits       record %u bytes, %u keys, %u memos\n", Read<uint16_t>(reg, 115), reg[At(134)],
                reg[At(135)]);
    std::printf("Block sizes  field %u, key %u, memo %u, file %u\n", Read<uint32_t>(reg, 142),
                Read<uint32_t>(reg, 146), Read<uint32_t>(reg, 150), Read<uint32_t>(reg, 154));
    // Two counted lists lie back to back: a count byte, that many bytes, then the next count. If
    // lists[0] is 3, the field type count is at index 4.
    const uint8_t* lists = Read<const uint8_t*>(reg, 170);
    std::printf("Capabilities %u operations, %u field types\n\n", lists[0], lists[1 + lists[0]]);
}

void Show(const char* what, const hv::Result& r) {
    std::printf("%-34s value %-16lld", what, static_cast<long long>(r.value));
    if (r.error != 0) {
        std::printf(" error %d", r.error);
    } else {
        std::printf(" ok");
    }
    if (r.text) std::printf("  \"%s\"", r.text->c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Locals are destroyed in reverse order, so the file goes before the declaration, the record
    // type and the driver it was built from.
    hv::Driver driver;
    std::string error;
    const std::string path = argc > 1 ? argv[1] : hv::Driver::DefaultPath();
    if (!driver.Load(path, &error)) {
        std::fprintf(stderr, "pwk_demo: %s\n", error.c_str());
        return 1;
    }
    ShowRegistration(driver);

    hv::RecordType type;
    // The returned number names the field in the key declarations below; BORN is in no key, so its
    // number is dropped.
    int id = type.Field("ID", hv::FieldType::Int32);
    hv::FieldOptions picture;
    picture.picture = "s30";
    int name = type.Field("NAME", hv::FieldType::String, 30, picture);
    type.Field("BORN", hv::FieldType::Date);

    hv::FileDecl decl(&type);
    // The name holds the file, then a backslash and an exclamation mark, then the table.
    decl.SetName("people.pwk\\!PEOPLE");
    decl.AddKey({"BY_ID", "", {id}, 0});
    decl.AddKey({"BY_NAME", "", {name, id}, HOSTKEY_DUPLICATES | HOSTKEY_NOCASE});
    decl.AddMemo({"NOTES", "", 2000, 0});
    hv::File file(driver, decl);

    std::printf("Declared people.pwk\\!PEOPLE: %d fields, record of %u bytes, 2 keys, 1 memo\n\n",
                type.FieldCount(), type.Length());
    Show("OP_CURRENT_KEY (activates)", file.Call(OP_CURRENT_KEY));
    // The block is looked at only after the first call, and skipped when there is none.
    if (const Drv_FCB* block = file.Block()) {
        std::printf("  block: %u fields, %u keys, %u memos, record %u bytes\n",
                    static_cast<unsigned>(block->fieldCount), static_cast<unsigned>(block->keyCount),
                    static_cast<unsigned>(block->memoCount), static_cast<unsigned>(block->recordLength));
    }
    Show("OP_FILE_NAME", file.Call(OP_FILE_NAME));
    hv::Result entry = file.Call(OP_GET_ENTRY);
    Show("OP_GET_ENTRY", entry);
    std::printf("  the entry function %s the exported PINEWICK\n",
                reinterpret_cast<void*>(entry.value) == driver.Symbol("PINEWICK") ? "is" : "is not");
    Show("OP_BEGIN_BATCH", file.Call(OP_BEGIN_BATCH));
    Show("OP_END_BATCH", file.Call(OP_END_BATCH));
    Show("OP_OPEN (not in this build yet)", file.Call(OP_OPEN, {0x42}));
    Show("code 35 (not an operation)", file.Call(35));
    // Driver errors are only printed; a failed load alone makes the exit code 1.
    return 0;
}
