#include "keybuild/external_sorter.h"

#include <algorithm>
#include <cstring>

namespace pwk {

// ---------------------------------------------------------------- FileStream

void FileStream::Fail(uint32_t error) {
    failed_ = true;
    if (osError_ == 0) osError_ = error;
}

void FileStream::WriteThrough(const void* buffer, uint32_t length) {
    if (failed_ || file_ == nullptr) {
        Fail(0);
        return;
    }
    uint32_t written = 0;
    const uint32_t error = file_->WriteAt(position_, buffer, length, &written);
    position_ += written;
    if (written < length) Fail(error);
}

void FileStream::Flush() {
    if (held_ == 0) return;
    WriteThrough(writeBuffer_.get(), held_);
    held_ = 0;
}

void FileStream::DropWriteBuffer() {
    Flush();
    writeBuffer_.reset();
}

void FileStream::Write(const void* buffer, uint32_t length) {
    if (length > kFileBufferBytes) {
        Flush();
        WriteThrough(buffer, length);
        return;
    }
    if (writeBuffer_ == nullptr) writeBuffer_.reset(new uint8_t[kFileBufferBytes]);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        const uint32_t piece = std::min(length, kFileBufferBytes - held_);
        std::memcpy(writeBuffer_.get() + held_, bytes, piece);
        held_ += piece;
        bytes += piece;
        length -= piece;
        if (held_ == kFileBufferBytes) Flush();
    }
}

uint32_t FileStream::Read(void* buffer, uint32_t length) {
    DropWriteBuffer();
    if (file_ == nullptr) return 0;
    uint32_t count = 0;
    file_->ReadAt(position_, buffer, length, &count);
    position_ += count;
    return count;
}

void FileStream::Seek(uint64_t position) {
    DropWriteBuffer();
    position_ = position;
}

// ---------------------------------------------------------------- SpillStream

// Zeroed, so that the part of it past the data that moves to the file is
// defined bytes.
SpillStream::SpillStream() : memory_(new uint8_t[kSpillMemoryBytes]()) {}

void SpillStream::Write(const void* buffer, uint32_t length) {
    if (memory_ == nullptr) {
        FileStream::Write(buffer, length);
        sizeReached_ = std::max(sizeReached_, position_ + held_);
        return;
    }
    const uint64_t end = position_ + length;
    sizeReached_ = std::max(sizeReached_, end);
    if (sizeReached_ > kSpillMemoryBytes) {
        const uint64_t position = position_;
        if (const uint32_t error = os::CreateTemporaryFile(&file_)) {
            memory_.reset();
            Fail(error);
            return;
        }
        FileStream::Seek(0);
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
        source_.Seek(position_);
        const uint32_t wanted = length - done;
        if (wanted >= kReaderBufferBytes) {
            const uint32_t count = source_.Read(out + done, wanted);
            position_ += count;
            return done + count;
        }
        if (buffer_ == nullptr) buffer_.reset(new uint8_t[kReaderBufferBytes]);
        // A refill may run past the run's end into the next run or past the
        // end of the file: those bytes are never consumed as items.
        bufferFill_ = source_.Read(buffer_.get(), kReaderBufferBytes);
        bufferPosition_ = 0;
        if (bufferFill_ == 0) {
            bufferPosition_ = bufferFill_ = kReaderBufferBytes;
            return done;
        }
    }
    return done;
}

bool RunReader::LoadNext(ItemTraits& traits) {
    current = nullptr;
    if (position_ >= end_) return false;
    void* item = traits.ReadItem(*this);
    if (item == nullptr || position_ > end_) {
        if (item != nullptr) traits.DisposeItem(item);
        failed = true;
        return false;
    }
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

int RunTraits::Compare(const void* a, const void* b) {
    return inner_.Compare(static_cast<const RunReader*>(a)->current,
                          static_cast<const RunReader*>(b)->current);
}

void RunTraits::DisposeItem(void* element) {
    auto* reader = static_cast<RunReader*>(element);
    if (reader->current != nullptr) inner_.DisposeItem(reader->current);
    reader->ReleaseBuffer();
    delete reader;
}

// ---------------------------------------------------------------- SortHeap

bool SortHeap::Push(void* element) {
    if (count_ == capacity_) {
        if (capacity_ >= kMaxHeapElements) return false;
        const uint32_t grown = std::min<uint64_t>(2ull * capacity_ + 1, kMaxHeapElements);
        void* larger = std::realloc(elements_, static_cast<size_t>(grown) * sizeof(void*));
        if (larger == nullptr) return false;
        elements_ = static_cast<void**>(larger);
        capacity_ = grown;
    }
    uint32_t i = count_++;
    while (i > 0) {
        const uint32_t parent = (i - 1) / 2;
        if (traits_->Compare(element, elements_[parent]) >= 0) break;
        elements_[i] = elements_[parent];
        i = parent;
    }
    elements_[i] = element;
    return true;
}

void* SortHeap::Pop() {
    if (count_ == 0) return nullptr;
    void* top = elements_[0];
    --count_;
    if (count_ == 0) return top;
    void* moving = elements_[count_];
    uint32_t i = 0;
    for (;;) {
        uint32_t child = 2 * i + 1;
        if (child >= count_) break;
        if (child + 1 < count_ && traits_->Compare(elements_[child + 1], elements_[child]) < 0) ++child;
        if (traits_->Compare(moving, elements_[child]) <= 0) break;
        elements_[i] = elements_[child];
        i = child;
    }
    elements_[i] = moving;
    return top;
}

void SortHeap::Reset(ItemTraits* traits) {
    std::free(elements_);
    elements_ = nullptr;
    count_ = capacity_ = 0;
    traits_ = traits;
}

// ---------------------------------------------------------------- ExternalSorter

ExternalSorter::~ExternalSorter() {
    // The stream goes first: closing its file deletes it.
    stream_.reset();
    ItemTraits* traits = heap_.traits();
    for (uint32_t i = 0; i < heap_.count(); ++i) traits->DisposeItem(heap_.at(i));
}

void ExternalSorter::Fail(int status) {
    if (status_ == kSorterOk) status_ = status;
}

bool ExternalSorter::Add(void* item) {
    ItemTraits* traits = heap_.traits();
    if (heap_.count() == kMaxHeapElements || runBytes_ >= kRunBytes) WriteRun();
    const uint32_t size = traits->ItemSize(item);
    if (!heap_.Push(item)) {
        traits->DisposeItem(item);
        return false;
    }
    runBytes_ += size;
    return true;
}

void ExternalSorter::WriteRun() {
    if (heap_.count() == 0) return;
    if (stream_ == nullptr) stream_ = std::make_unique<SpillStream>();
    const uint8_t length[4] = {static_cast<uint8_t>(runBytes_), static_cast<uint8_t>(runBytes_ >> 8),
                               static_cast<uint8_t>(runBytes_ >> 16), static_cast<uint8_t>(runBytes_ >> 24)};
    stream_->Write(length, sizeof length);
    ItemTraits* traits = heap_.traits();
    while (heap_.count() > 0) traits->WriteItem(heap_.Pop(), *stream_);
    runBytes_ = 0;
    ++runs_;
}

int ExternalSorter::Finish() {
    if (stream_ == nullptr) return kSorterOk;
    WriteRun();
    // The seek writes what the stream still buffers, whose failure counts.
    stream_->Seek(0);
    if (runs_ > kMaxHeapElements) Fail(kSorterTooManyRuns);
    if (stream_->failed()) Fail(kSorterWriteFailed);
    if (status_ != kSorterOk) return status_;
    heap_.Reset(&runTraits_);
    ItemTraits& items = *runTraits_.inner();
    uint64_t offset = 0;
    for (uint32_t run = 0; run < runs_; ++run) {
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
        auto* reader = new RunReader(*stream_, offset, offset + bytes);
        offset += bytes;
        if (!reader->LoadNext(items) || !heap_.Push(reader)) {
            Fail(kSorterReadFailed);
            runTraits_.DisposeItem(reader);
            break;
        }
    }
    return status_;
}

void* ExternalSorter::Next() {
    if (status_ != kSorterOk || heap_.count() == 0) return nullptr;
    if (stream_ == nullptr) return heap_.Pop();
    auto* reader = static_cast<RunReader*>(heap_.Pop());
    void* item = reader->current;
    if (reader->LoadNext(*runTraits_.inner())) {
        heap_.Push(reader);
        return item;
    }
    const bool failed = reader->failed;
    runTraits_.DisposeItem(reader);
    if (failed) {
        Fail(kSorterReadFailed);
        runTraits_.inner()->DisposeItem(item);
        return nullptr;
    }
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
            return static_cast<int32_t>(os::kErrorIoDevice);
    }
}

}  // namespace pwk
