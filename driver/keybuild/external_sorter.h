// ExternalSorter: sorts any number of items with bounded memory, for the key
// build.
//
// Items are collected in a min-heap until they amount to one million bytes
// (kRunBytes); then the heap is written out in ascending order as one run to
// a spill stream, and collecting goes on. Finish writes the last run, and
// Next merges all runs in a single pass through a heap of run readers, one
// per run, each with a 500-byte read buffer and its current item. When every
// item fits in one run nothing is written and Next takes them straight from
// the heap.
//
// The spill stream keeps its first 16 KB in memory; beyond that it moves to
// a temporary file (os::CreateTemporaryFile: an unguessable name, never left
// behind, whatever ends the sorter or the process), written in 16 KB blocks.
// Its layout is a sequence of runs, each a 4-byte length L (the bytes of its
// items, least significant byte first) followed by its L bytes of items in
// ascending order.
//
// Ownership: Add takes the item; Next hands it to the caller; the destructor
// disposes of every item still inside, and the stream with its file.
//
// Failures, as Status reports them (and StatusError turns into a result code
// for the caller):
//   kSorterTooManyRuns    more than kMaxHeapElements runs          -> 8
//   kSorterWriteFailed    the temporary file could not be created
//                         or a write to it wrote less than asked   -> its
//                         Windows error (112 disk full, 5 access denied,
//                         3 missing folder), 112 when it gave none
//   kSorterReadFailed     the temporary file gave fewer bytes than
//                         its runs hold, or a run length that does
//                         not fit the file                          -> 1117
// After a failure Next returns null at once and keeps returning null: bytes
// of a short or damaged read are never delivered as items, so a caller that
// stops at null and then tests Status sees the failure before it uses an
// incomplete output as complete.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/os.h"

namespace pwk {

inline constexpr uint32_t kRunBytes = 1000000;
// The heap never holds more elements than this; as many runs at most.
inline constexpr uint32_t kMaxHeapElements = 1073741798;
inline constexpr uint32_t kSpillMemoryBytes = 16384;
inline constexpr uint32_t kFileBufferBytes = 16384;
inline constexpr uint32_t kReaderBufferBytes = 500;

enum SorterStatus : int {
    kSorterOk = 0,
    kSorterTooManyRuns = 1,
    kSorterWriteFailed = 2,
    kSorterReadFailed = 3,
};

// ---------------------------------------------------------------- streams

class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual void Write(const void* buffer, uint32_t length) = 0;
    // The number of bytes read: fewer than asked at the end of the data or
    // after a failure.
    virtual uint32_t Read(void* buffer, uint32_t length) = 0;
    virtual void PutByte(uint8_t byte) { Write(&byte, 1); }
    // 0 when nothing could be read.
    virtual uint8_t GetByte() {
        uint8_t byte = 0;
        Read(&byte, 1);
        return byte;
    }
    virtual void WriteBlock(const void* buffer, uint32_t length) { Write(buffer, length); }
    virtual uint32_t ReadBlock(void* buffer, uint32_t length) { return Read(buffer, length); }
    virtual void Seek(uint64_t position) = 0;
};

// Buffered writes and plain reads on an operating-system file, at a position
// of its own. A write that writes fewer bytes than asked sets the error flag
// and keeps the file's error code.
class FileStream : public ByteStream {
public:
    FileStream() = default;
    explicit FileStream(std::unique_ptr<os::File> file) : file_(std::move(file)) {}
    void Write(const void* buffer, uint32_t length) override;
    uint32_t Read(void* buffer, uint32_t length) override;
    void Seek(uint64_t position) override;

    bool failed() const { return failed_; }
    uint32_t osError() const { return osError_; }
    bool HasFile() const { return file_ != nullptr; }

protected:
    void Flush();
    void WriteThrough(const void* buffer, uint32_t length);
    void Fail(uint32_t error);
    void DropWriteBuffer();

    std::unique_ptr<os::File> file_;
    uint64_t position_ = 0;
    bool failed_ = false;
    uint32_t osError_ = 0;
    std::unique_ptr<uint8_t[]> writeBuffer_;
    uint32_t held_ = 0;
};

// A FileStream that starts in memory and moves to a temporary file once its
// data pass kSpillMemoryBytes. A temporary file that cannot be created fails
// the stream as a short write does; nothing is written after that.
class SpillStream : public FileStream {
public:
    SpillStream();
    void Write(const void* buffer, uint32_t length) override;
    uint32_t Read(void* buffer, uint32_t length) override;
    void Seek(uint64_t position) override;
    // The highest position written.
    uint64_t size() const { return sizeReached_; }

private:
    std::unique_ptr<uint8_t[]> memory_;
    uint64_t sizeReached_ = 0;
};

// Counts the bytes written to it; reads nothing.
class CountingStream : public ByteStream {
public:
    void Write(const void*, uint32_t length) override { count += length; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    void Seek(uint64_t) override {}
    uint32_t count = 0;
};

class ItemTraits;

// Serves the items of one run from the spill stream that every reader
// shares: it seeks before each refill of its buffer, and ends at the run's
// end whatever lies beyond it. Reads of kReaderBufferBytes or more bypass
// the buffer.
class RunReader : public ByteStream {
public:
    RunReader(ByteStream& source, uint64_t start, uint64_t end)
        : source_(source), position_(start), end_(end) {}
    void Write(const void*, uint32_t) override {}
    uint32_t Read(void* buffer, uint32_t length) override;
    void Seek(uint64_t) override {}

    // Reads the run's next item into current: false at the run's end (current
    // null) and when the item could not be read whole or reaches past the
    // run's end (current null, failed set).
    bool LoadNext(ItemTraits& traits);
    void ReleaseBuffer() { buffer_.reset(); }

    void* current = nullptr;
    bool failed = false;

private:
    ByteStream& source_;
    uint64_t position_;
    uint64_t end_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t bufferPosition_ = kReaderBufferBytes;
    uint32_t bufferFill_ = kReaderBufferBytes;
};

// ---------------------------------------------------------------- item traits

class ItemTraits {
public:
    virtual ~ItemTraits() = default;
    // -1, 0 or 1.
    virtual int Compare(const void* a, const void* b) = 0;
    // Writes the item to the stream; fixed-size items are released after.
    virtual void WriteItem(void* item, ByteStream& stream) = 0;
    // A new item from the stream; null when the stream gave too few bytes.
    virtual void* ReadItem(ByteStream& stream) = 0;
    virtual uint32_t ItemSize(void* item);
    // Releases an item that is dropped without being written.
    virtual void DisposeItem(void* item) = 0;
};

// Items of itemSize bytes (new uint8_t[]), ordered by unsigned bytes over
// their first compareLength bytes.
class FixedItemTraits : public ItemTraits {
public:
    FixedItemTraits(uint32_t compareLength, uint32_t itemSize)
        : compareLength_(compareLength), itemSize_(itemSize) {}
    uint8_t* NewItem() const { return new uint8_t[itemSize_]; }
    int Compare(const void* a, const void* b) override;
    void WriteItem(void* item, ByteStream& stream) override;
    void* ReadItem(ByteStream& stream) override;
    uint32_t ItemSize(void*) override { return itemSize_; }
    void DisposeItem(void* item) override { delete[] static_cast<uint8_t*>(item); }

private:
    uint32_t compareLength_;
    uint32_t itemSize_;
};

// The elements of the merge heap are RunReaders, ordered by their current
// items. Readers are never written to a stream: WriteItem and ReadItem carry
// nothing.
class RunTraits : public ItemTraits {
public:
    explicit RunTraits(ItemTraits& inner) : inner_(inner) {}
    ItemTraits* inner() const { return &inner_; }
    int Compare(const void* a, const void* b) override;
    void WriteItem(void*, ByteStream&) override {}
    void* ReadItem(ByteStream&) override { return nullptr; }
    // Disposes of the reader's current item and of the reader.
    void DisposeItem(void* reader) override;

private:
    ItemTraits& inner_;
};

// ---------------------------------------------------------------- heap

// A min-heap of element pointers under the traits' Compare, in the usual
// implicit-tree form. Capacity grows 0, 1, 3, 7, ... up to kMaxHeapElements.
class SortHeap {
public:
    explicit SortHeap(ItemTraits* traits) : traits_(traits) {}
    ~SortHeap() { std::free(elements_); }
    SortHeap(const SortHeap&) = delete;
    SortHeap& operator=(const SortHeap&) = delete;

    // False when the heap is full or no memory is left: nothing was pushed.
    bool Push(void* element);
    void* Pop();
    uint32_t count() const { return count_; }
    // Frees the array and starts empty under other traits.
    void Reset(ItemTraits* traits);
    ItemTraits* traits() const { return traits_; }
    void* at(uint32_t i) const { return elements_[i]; }

private:
    ItemTraits* traits_;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
    void** elements_ = nullptr;
};

// ---------------------------------------------------------------- sorter

class ExternalSorter {
public:
    explicit ExternalSorter(ItemTraits& traits) : runTraits_(traits), heap_(&traits) {}
    ~ExternalSorter();
    ExternalSorter(const ExternalSorter&) = delete;
    ExternalSorter& operator=(const ExternalSorter&) = delete;

    // Takes the item. A run is written first when the current one holds
    // kRunBytes or more. False when the item could not be kept (no memory):
    // it is disposed of.
    bool Add(void* item);
    // Ends the input: kSorterOk, kSorterTooManyRuns, kSorterWriteFailed, or
    // kSorterReadFailed when the runs cannot be read back.
    int Finish();
    // The smallest item left (the caller takes it), or null at the end and
    // after any failure.
    void* Next();

    int status() const { return status_; }
    uint32_t runsWritten() const { return runs_; }
    bool HasTemporaryFile() const { return stream_ != nullptr && stream_->HasFile(); }
    // The Windows error of the temporary file's failed creation or write; 0
    // when it gave none.
    uint32_t osError() const { return stream_ != nullptr ? stream_->osError() : 0; }

private:
    void WriteRun();
    void Fail(int status);

    RunTraits runTraits_;
    SortHeap heap_;
    std::unique_ptr<SpillStream> stream_;
    uint32_t runBytes_ = 0;
    uint32_t runs_ = 0;
    int status_ = kSorterOk;
};

// The result code a caller reports for a sorter's failure (see above); 0 for
// none.
int32_t SorterError(const ExternalSorter& sorter);

}  // namespace pwk
