/*
 * Collects fixed-size items into a flat run, sorts it through an array of slots, and either serves
 * that run from memory or merges several spilled runs through a min-heap. The calls go in one
 * order: Add or AddCopy for the input, Finish once, then Next or NextInPlace until null. Slots
 * point into run_ or into a reader's buffer rather than owning bytes, so those buffers must stay
 * put while a slot is in use. All readers share one spill stream and its single position, hence
 * the seek before each refill. Stream failures are remembered and turned into a status by Finish,
 * not at the write that met them.
 */
#include "keybuild/external_sorter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pwk {

// ---------------------------------------------------------------- FileStream

void FileStream::Fail(uint32_t error) {
    failed_ = true;
    // The first nonzero code wins: a later failure, or a Fail(0) from a refused write, leaves it
    // as it is.
    if (osError_ == 0) osError_ = error;
}

// Once the stream has failed nothing more reaches the file, so no later block can land after a
// gap. A missing file counts as a failure with code 0.
void FileStream::WriteThrough(const void* buffer, uint32_t length) {
    if (failed_ || file_ == nullptr) {
        Fail(0);
        return;
    }
    uint32_t written = 0;
    const uint32_t error = file_->WriteAt(position_, buffer, length, &written);
    // Advances by what was really written, so after a short write the position still matches the
    // file.
    position_ += written;
    if (written < length) Fail(error);
}

void FileStream::Flush() {
    if (held_ == 0) return;
    WriteThrough(writeBuffer_.get(), held_);
    // Emptied even when the write failed: the held bytes are given up and failed_ tells of the
    // loss.
    held_ = 0;
}

// Frees the buffer as well as flushing it, so a stream that is only read from holds no write
// memory; the next small Write allocates it again.
void FileStream::DropWriteBuffer() {
    Flush();
    writeBuffer_.reset();
}

void FileStream::Write(const void* buffer, uint32_t length) {
    if (length > kFileBufferBytes) {
        // Held bytes belong before this block in the file, so they go out first.
        Flush();
        WriteThrough(buffer, length);
        return;
    }
    if (writeBuffer_ == nullptr) writeBuffer_.reset(new uint8_t[kFileBufferBytes]);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        // With 4 bytes held, a piece of 16384 fills the buffer with its first 16380, which flushes
        // one full block, and leaves 4 held for the next round.
        const uint32_t piece = std::min(length, kFileBufferBytes - held_);
        std::memcpy(writeBuffer_.get() + held_, bytes, piece);
        held_ += piece;
        bytes += piece;
        length -= piece;
        if (held_ == kFileBufferBytes) Flush();
    }
}

uint32_t FileStream::Read(void* buffer, uint32_t length) {
    // position_ does not count held bytes; flushing first brings it up to date and lets the read
    // see them.
    DropWriteBuffer();
    if (file_ == nullptr) return 0;
    uint32_t count = 0;
    file_->ReadAt(position_, buffer, length, &count);
    position_ += count;
    return count;
}

void FileStream::Seek(uint64_t position) {
    // Held bytes belong at the old position and must be written before it changes.
    DropWriteBuffer();
    position_ = position;
}

// ---------------------------------------------------------------- SpillStream

// Zeroed, so that the part of it past the data that moves to the file is
// defined bytes.
SpillStream::SpillStream() : memory_(new uint8_t[kSpillMemoryBytes]()) {}

// A null memory_ is the sign that the data live in the file, or that creating the file failed; in
// the second case later writes fail in WriteThrough.
void SpillStream::Write(const void* buffer, uint32_t length) {
    if (memory_ == nullptr) {
        FileStream::Write(buffer, length);
        // Held bytes count too, so size() is right before they are flushed.
        sizeReached_ = std::max(sizeReached_, position_ + held_);
        return;
    }
    const uint64_t end = position_ + length;
    sizeReached_ = std::max(sizeReached_, end);
    if (sizeReached_ > kSpillMemoryBytes) {
        // Saved because copying the memory to the file moves position_.
        const uint64_t position = position_;
        if (const uint32_t error = os::CreateTemporaryFile(&file_)) {
            memory_.reset();
            Fail(error);
            return;
        }
        FileStream::Seek(0);
        // The whole 16384 bytes go out, not just the data. With position 16000 and length 500, the
        // last 384 bytes copied are zeros that the next write, from 16000 to 16500, covers.
        FileStream::Write(memory_.get(), kSpillMemoryBytes);
        memory_.reset();
        FileStream::Seek(position);
        FileStream::Write(buffer, length);
        return;
    }
    std::memcpy(memory_.get() + position_, buffer, length);
    position_ = end;
}

uint32_t SpillStream::Read(void* buffer, uint32_t length) {
    if (memory_ == nullptr) return FileStream::Read(buffer, length);
    // A position past the data gives 0 instead of wrapping round in the unsigned subtraction.
    const uint64_t available = position_ < sizeReached_ ? sizeReached_ - position_ : 0;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, available));
    std::memcpy(buffer, memory_.get() + position_, count);
    position_ += count;
    return count;
}

void SpillStream::Seek(uint64_t position) {
    if (memory_ == nullptr) {
        FileStream::Seek(position);
        return;
    }
    position_ = position;
}

// ---------------------------------------------------------------- RunReader

uint32_t RunReader::Read(void* buffer, uint32_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        if (bufferPosition_ < bufferFill_) {
            const uint32_t piece = std::min(length - done, bufferFill_ - bufferPosition_);
            std::memcpy(out + done, buffer_.get() + bufferPosition_, piece);
            bufferPosition_ += piece;
            position_ += piece;
            done += piece;
            continue;
        }
        // Another reader may have moved the shared stream since the last refill.
        source_.Seek(position_);
        const uint32_t wanted = length - done;
        if (wanted >= bufferBytes_) {
            const uint32_t count = source_.Read(out + done, wanted);
            position_ += count;
            return done + count;
        }
        if (buffer_ == nullptr) buffer_.reset(new uint8_t[bufferBytes_]);
        // A refill may run past the run's end into the next run or past the
        // end of the file: those bytes are never consumed as items.
        bufferFill_ = source_.Read(buffer_.get(), bufferBytes_);
        bufferPosition_ = 0;
        if (bufferFill_ == 0) {
            // Equal position and fill mean an empty buffer, the same state the constructor sets,
            // so a later call tries the source again.
            bufferPosition_ = bufferFill_ = bufferBytes_;
            return done;
        }
    }
    return done;
}

// position_ is the source offset of the next unserved byte, not of the stream. With an 8192-byte
// buffer and items of 100, 81 items are served, the 92 bytes left over are too few, and the next
// refill starts at offset 8100 from the previous one.
const uint8_t* RunReader::NextInPlace(uint32_t size) {
    if (position_ >= end_) return nullptr;
    // The run's length is not a multiple of the item size; without this test the item would take
    // bytes of the next run.
    if (size > end_ - position_) {
        failed = true;
        return nullptr;
    }
    if (bufferFill_ - bufferPosition_ < size) {
        // An item that the buffer holds only in part is read again whole
        // from its start: the refill begins at the reader's position.
        if (buffer_ == nullptr || bufferBytes_ < size) {
            bufferBytes_ = std::max(bufferBytes_, size);
            buffer_.reset(new uint8_t[bufferBytes_]);
        }
        source_.Seek(position_);
        bufferFill_ = source_.Read(buffer_.get(), bufferBytes_);
        bufferPosition_ = 0;
        if (bufferFill_ < size) {
            // Marks the buffer empty so that the bytes of a short read are not served later.
            bufferPosition_ = bufferFill_ = bufferBytes_;
            failed = true;
            return nullptr;
        }
    }
    const uint8_t* item = buffer_.get() + bufferPosition_;
    bufferPosition_ += size;
    position_ += size;
    return item;
}

bool RunReader::LoadNext(FixedItemTraits& traits) {
    // Only the pointer is cleared: the previous item is not released here and belongs to whoever
    // took it.
    current = nullptr;
    const uint8_t* bytes = NextInPlace(traits.itemSize());
    if (bytes == nullptr) return false;
    uint8_t* item = traits.NewItem();
    std::memcpy(item, bytes, traits.itemSize());
    current = item;
    return true;
}

// ---------------------------------------------------------------- item traits

uint32_t ItemTraits::ItemSize(void* item) {
    CountingStream counter;
    WriteItem(item, counter);
    return counter.count;
}

int FixedItemTraits::Compare(const void* a, const void* b) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (uint32_t i = 0; i < compareLength_; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void FixedItemTraits::WriteItem(void* item, ByteStream& stream) {
    stream.Write(item, itemSize_);
    // The item is gone after this, whether or not the stream took its bytes.
    DisposeItem(item);
}

void* FixedItemTraits::ReadItem(ByteStream& stream) {
    uint8_t* item = NewItem();
    if (stream.Read(item, itemSize_) != itemSize_) {
        DisposeItem(item);
        return nullptr;
    }
    return item;
}

// ---------------------------------------------------------------- ExternalSorter

namespace {}  // namespace

// The compare length is capped at the item size so that Prefix and Less cannot read past an item.
// The traits are kept by reference and must outlive the sorter.
ExternalSorter::ExternalSorter(FixedItemTraits& traits)
    : traits_(traits),
      itemSize_(traits.itemSize()),
      compareLength_(std::min(traits.compareLength(), traits.itemSize())) {}

ExternalSorter::~ExternalSorter() = default;

// The first byte becomes the most significant, so comparing the numbers orders items as comparing
// the bytes would. With compare length 5, shared_ 2 and remaining bytes 01 02 03, the result is
// 0x0102030000000000.
uint64_t ExternalSorter::Prefix(const uint8_t* item) const {
    const uint32_t available = std::min<uint32_t>(compareLength_ - shared_, 8);
    uint8_t bytes[8] = {};
    std::memcpy(bytes, item + shared_, available);
    uint64_t prefix = 0;
    for (uint8_t byte : bytes) prefix = prefix << 8 | byte;
    return prefix;
}

// Both prefixes must have been made with the current shared_. With compare length 20 and shared_
// 4, the prefix decides bytes 4 to 11 and memcmp bytes 12 to 19. Equal items are not less either
// way, so their output order is unspecified.
bool ExternalSorter::Less(const Slot& a, const Slot& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const uint32_t decided = shared_ + 8;
    return compareLength_ > decided &&
           std::memcmp(a.item + decided, b.item + decided, compareLength_ - decided) < 0;
}

void ExternalSorter::Fail(int status) {
    // The first failure is kept; later ones are often its consequences.
    if (status_ == kSorterOk) status_ = status;
}

bool ExternalSorter::Add(void* item) {
    const bool kept = AddCopy(item);
    // Disposed of even when it was not kept, so the caller must not release it after a false.
    traits_.DisposeItem(item);
    return kept;
}

bool ExternalSorter::AddCopy(const void* item) {
    // Tested before adding, so a run may pass the limit by less than one item: with items of 300
    // bytes it closes at 3334 items, 1000200 bytes. It also comes before shared_ can shrink, so
    // the run is sorted with one count.
    if (runItems_ == kMaxHeapElements || runBytes_ >= kRunBytes) WriteRun();
    const size_t used = size_t{runItems_} * itemSize_;
    try {
        // run_.size() is room, not content; runItems_ says how much is used. Doubling keeps the
        // number of reallocations small.
        if (run_.size() < used + itemSize_) run_.resize(std::max(used + itemSize_, run_.size() * 2));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(item);
    if (first_.empty()) {
        first_.assign(bytes, bytes + compareLength_);
        // A lone item shares all its compared bytes with itself; later items can only lower the
        // count. After "AAB1" and "AAC7" it is 2.
        shared_ = compareLength_;
    } else {
        uint32_t same = 0;
        while (same < shared_ && bytes[same] == first_[same]) ++same;
        shared_ = same;
    }
    std::memcpy(run_.data() + used, item, itemSize_);
    ++runItems_;
    runBytes_ += itemSize_;
    return true;
}

// Fills order_ with the current run's items in ascending order.
void ExternalSorter::SortRun() {
    order_.resize(runItems_);
    const uint8_t* item = run_.data();
    for (Slot& slot : order_) {
        // The slots point into run_, so no item may be added while they are in use.
        slot = Slot{Prefix(item), item, nullptr};
        item += itemSize_;
    }
    std::sort(order_.begin(), order_.end(), [this](const Slot& a, const Slot& b) { return Less(a, b); });
    nextInOrder_ = 0;
}

void ExternalSorter::WriteRun() {
    if (runItems_ == 0) return;
    if (stream_ == nullptr) stream_ = std::make_unique<SpillStream>();
    SortRun();
    sorted_.resize(size_t{runItems_} * itemSize_);
    uint8_t* out = sorted_.data();
    for (const Slot& slot : order_) {
        std::memcpy(out, slot.item, itemSize_);
        out += itemSize_;
    }
    // 1000200 is 0x000F4308 and is stored as 08 43 0F 00; Finish puts it together in the same
    // order.
    const uint8_t length[4] = {static_cast<uint8_t>(runBytes_), static_cast<uint8_t>(runBytes_ >> 8),
                               static_cast<uint8_t>(runBytes_ >> 16), static_cast<uint8_t>(runBytes_ >> 24)};
    stream_->Write(length, sizeof length);
    // In pieces of the file buffer's size, so that the file is written in
    // blocks of that size whatever the run's length.
    for (size_t done = 0; done < sorted_.size(); done += kFileBufferBytes) {
        const size_t piece = std::min<size_t>(kFileBufferBytes, sorted_.size() - done);
        stream_->Write(sorted_.data() + done, static_cast<uint32_t>(piece));
    }
    // run_ keeps its room for the next run. first_ and shared_ are not reset, because the merge
    // compares items across runs.
    runItems_ = 0;
    runBytes_ = 0;
    ++runs_;
}

// Restores the min-heap below i, assuming both subtrees are already in order. Smaller children
// move up into the gap and the moving slot is stored once, at its final place.
void ExternalSorter::SiftDown(size_t i) {
    const size_t count = heap_.size();
    const Slot moving = heap_[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= count) break;
        if (child + 1 < count && Less(heap_[child + 1], heap_[child])) ++child;
        if (!Less(heap_[child], moving)) break;
        heap_[i] = heap_[child];
        i = child;
    }
    heap_[i] = moving;
}

int ExternalSorter::Finish() {
    // No stream means no run was ever written: the items stay in run_ and are served through
    // order_.
    if (stream_ == nullptr) {
        SortRun();
        return kSorterOk;
    }
    WriteRun();
    // The seek writes what the stream still buffers, whose failure counts.
    stream_->Seek(0);
    if (runs_ > kMaxHeapElements) Fail(kSorterTooManyRuns);
    if (stream_->failed()) Fail(kSorterWriteFailed);
    if (status_ != kSorterOk) return status_;
    // Swapping with an empty vector gives the memory back, which clear() would not, before the
    // readers allocate their buffers.
    std::vector<uint8_t>().swap(run_);
    std::vector<uint8_t>().swap(sorted_);
    std::vector<Slot>().swap(order_);
    readers_.reserve(runs_);
    heap_.reserve(runs_);
    uint64_t offset = 0;
    for (uint32_t run = 0; run < runs_; ++run) {
        // The previous reader's first refill left the stream elsewhere. A first run of 1000200
        // bytes has its items from 4 to 1000204, where the next length begins.
        stream_->Seek(offset);
        uint8_t length[4];
        if (stream_->Read(length, sizeof length) != sizeof length) {
            Fail(kSorterReadFailed);
            break;
        }
        const uint32_t bytes =
            length[0] | length[1] << 8 | length[2] << 16 | static_cast<uint32_t>(length[3]) << 24;
        offset += sizeof length;
        if (offset + bytes > stream_->size()) {
            Fail(kSorterReadFailed);
            break;
        }
        readers_.push_back(std::make_unique<RunReader>(*stream_, offset, offset + bytes, kMergeBufferBytes));
        RunReader* reader = readers_.back().get();
        offset += bytes;
        const uint8_t* first = reader->NextInPlace(itemSize_);
        // WriteRun writes no empty run, so a run without a first item is damage, not an end.
        if (first == nullptr) {
            Fail(kSorterReadFailed);
            break;
        }
        // The prefix is computed anew with the final shared_, which may be smaller than when the
        // run was sorted; the order within the run is the same either way.
        heap_.push_back(Slot{Prefix(first), first, reader});
    }
    if (status_ != kSorterOk) return status_;
    // Starts at the last slot that has a child and works back to the root, so each subtree is in
    // order before its parent is sifted.
    for (size_t i = heap_.size() / 2; i-- > 0;) SiftDown(i);
    return kSorterOk;
}

// Moves the top reader on to its next item; at its end it leaves the heap.
// False when that item could not be read.
bool ExternalSorter::AdvanceTop() {
    RunReader* reader = heap_[0].reader;
    // The refill may overwrite the buffer that held the old top, so the slot is updated before any
    // comparison.
    if (const uint8_t* next = reader->NextInPlace(itemSize_)) {
        heap_[0].prefix = Prefix(next);
        heap_[0].item = next;
        SiftDown(0);
        return true;
    }
    // Null without failed is the plain end of the run.
    if (reader->failed) return false;
    reader->ReleaseBuffer();
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) SiftDown(0);
    return true;
}

const uint8_t* ExternalSorter::NextInPlace() {
    if (status_ != kSorterOk) return nullptr;
    if (stream_ == nullptr) return nextInOrder_ < order_.size() ? order_[nextInOrder_++].item : nullptr;
    // The advance waits until this call because it can overwrite the item handed out by the
    // previous one. The first call after Finish has nothing to advance.
    if (advanceTop_) {
        advanceTop_ = false;
        if (!AdvanceTop()) {
            Fail(kSorterReadFailed);
            return nullptr;
        }
    }
    // advanceTop_ stays false here, so further calls at the end keep returning null.
    if (heap_.empty()) return nullptr;
    advanceTop_ = true;
    return heap_[0].item;
}

void* ExternalSorter::Next() {
    const uint8_t* bytes = NextInPlace();
    if (bytes == nullptr) return nullptr;
    // The copy comes from the traits' NewItem, so the caller releases it with DisposeItem.
    uint8_t* item = traits_.NewItem();
    std::memcpy(item, bytes, itemSize_);
    return item;
}

int32_t SorterError(const ExternalSorter& sorter) {
    switch (sorter.status()) {
        case kSorterOk:
            return 0;
        case kSorterTooManyRuns:
            return static_cast<int32_t>(os::kErrorNotEnoughMemory);
        case kSorterWriteFailed:
            return static_cast<int32_t>(sorter.osError() != 0 ? sorter.osError() : os::kErrorDiskFull);
        default:
            // Read failures get a fixed code, since osError() records only failed creation and
            // writes.
            return static_cast<int32_t>(os::kErrorIoDevice);
    }
}

}  // namespace pwk
