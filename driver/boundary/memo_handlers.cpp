#include "boundary/memo_handlers.h"

#include <cstdlib>
#include <memory>

#include "boundary/property_handlers.h"
#include "describe/properties.h"
#include "tables/memos.h"

namespace pwk {

namespace {

int32_t BlobNumber(const CallContext& call) { return static_cast<uint16_t>(call.Arg(0) & 0xFFFF); }
int32_t SlotInt(const CallContext& call, size_t i) { return static_cast<int32_t>(call.Arg(i)); }

// The NUL-terminated copy of a popped string that the text operations work
// on; null when the host's conversion gives no text.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using TextCopy = std::unique_ptr<char, FreeText>;
TextCopy CopyOf(const HostString& string) { return TextCopy(_drv_MakeCSTRING(string.text, string.length)); }

}  // namespace

int32_t BlobReadHandler(CallContext& call) {
    return BlobRead(call.block, BlobNumber(call), SlotInt(call, 1), SlotInt(call, 2));
}

int32_t BlobWriteHandler(CallContext& call) {
    return BlobWrite(call.block, BlobNumber(call), SlotInt(call, 1), SlotInt(call, 2));
}

int32_t BlobSizeHandler(CallContext& call) { return BlobSize(call.block, BlobNumber(call), &call.value); }

int32_t SetBlobPropertyHandler(CallContext& call) {
    TextCopy value = CopyOf(call.string1);
    TextCopy property = CopyOf(call.string2);
    if (property == nullptr) return 0;
    return SetBlobProperty(call.block, BlobNumber(call), property.get(), value != nullptr ? value.get() : "");
}

int32_t GetBlobPropertyHandler(CallContext& call) {
    TextCopy property = CopyOf(call.string1);
    if (property == nullptr) return 0;
    // The description answers first, except for the BLOB's own numbers (its
    // length shares 31929 with a field's size, and a BLOB's is its length).
    int32_t number = 0;
    if (!ParsePropertyNumber(property.get(), &number)) return 0;
    const uint32_t blobProperty = static_cast<uint32_t>(number);
    int32_t error = 0;
    if (blobProperty != kBlobPropertyHandle && blobProperty != kBlobPropertyChanged &&
        blobProperty != kBlobPropertyLength &&
        DescribeForBlobProperty(call, property.get(), BlobNumber(call), &error)) {
        return error;
    }
    const char* text = nullptr;
    int32_t length = 0;
    // A number that is no BLOB property answers empty.
    if (GetBlobProperty(call.block, BlobNumber(call), property.get(), &text, &length) == 0) {
        call.resultText = text;
        call.resultLength = length;
    }
    return 0;
}

int32_t ClearBufferHandler(CallContext& call) { return ClearBuffer(call.block, SlotInt(call, 0)); }

}  // namespace pwk
