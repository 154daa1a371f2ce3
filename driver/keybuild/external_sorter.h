// ExternalSorter: sorts any number of fixed-size items with bounded memory,
// for the key build.
//
// Items are copied into one flat buffer, the current run, until they amount to
// one million bytes (kRunBytes): the first item added after that writes the
// run out, sorted, to a spill stream, and collecting goes on. Finish writes
// the last run, and the output merges all runs in a single pass through a
// heap of run readers, one per run, each with a read buffer and its current
// item in it. When every item fits in one run nothing is written and the
// output is the sorted run itself.
//
// Items are ordered by unsigned bytes over the traits' compare length. The
// leading bytes that every item added so far shares with the first one
// decide nothing and are skipped; of the rest, a sort compares first the next
// 8 bytes of each item, read once as a number, and only when they are equal
// the bytes after them: most comparisons cost one integer comparison.
//
// The spill stream keeps its first 16 KB in memory; beyond that it moves to
// a temporary file (os::CreateTemporaryFile: an unguessable name, never left
// behind, whatever ends the sorter or the process), written in 16 KB blocks.
// Its layout is a sequence of runs, each a 4-byte length L (the bytes of its
// items, least significant byte first) followed by its L bytes of items in
// ascending order.
//
// Ownership: Add takes the item (its bytes are copied and it is disposed of),
// AddCopy copies the bytes given; Next hands a new item to the caller, while
// NextInPlace shows the item where it lies, valid until the next call of
// either or the end of the sorter. The destructor releases everything inside,
// and the stream with its file.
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
#include <vector>

#include "platform/os.h"

namespace pwk {

inline constexpr uint32_t kRunBytes = 1000000;
// The heap never holds more elements than this; as many runs at most.
inline constexpr uint32_t kMaxHeapElements = 1073741798;
inline constexpr uint32_t kSpillMemoryBytes = 16384;
inline constexpr uint32_t kFileBufferBytes = 16384;
inline constexpr uint32_t kReaderBufferBytes = 500;
// The read buffer of each run reader of the merge: whole items are served
// from it in place, and one refill serves many of them.
inline constexpr uint32_t kMergeBufferBytes = 8192;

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

class FixedItemTraits;

// Serves the items of one run from the spill stream that every reader
// shares: it seeks before each refill of its buffer, and ends at the run's
// end whatever lies beyond it. Reads of the buffer's size or more bypass the
// buffer.
class RunReader : public ByteStream {
public:
    RunReader(ByteStream& source, uint64_t start, uint64_t end, uint32_t bufferBytes = kReaderBufferBytes)
        : source_(source),
          position_(start),
          end_(end),
          bufferBytes_(bufferBytes),
          bufferPosition_(bufferBytes),
          bufferFill_(bufferBytes) {}
    void Write(const void*, uint32_t) override {}
    uint32_t Read(void* buffer, uint32_t length) override;
    void Seek(uint64_t) override {}

    // The run's next item of `size` bytes where it lies in the buffer (valid
    // until the next call): null at the run's end, and null with failed set
    // when the item could not be read whole or reaches past the run's end.
    // A buffer smaller than the item grows to hold it.
    const uint8_t* NextInPlace(uint32_t size);
    // The same as a new item in current (null when there is none).
    bool LoadNext(FixedItemTraits& traits);
    void ReleaseBuffer() { buffer_.reset(); }

    void* current = nullptr;
    bool failed = false;

private:
    ByteStream& source_;
    uint64_t position_;
    uint64_t end_;
    uint32_t bufferBytes_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t bufferPosition_;
    uint32_t bufferFill_;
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
    uint32_t compareLength() const { return compareLength_; }
    uint32_t itemSize() const { return itemSize_; }

private:
    uint32_t compareLength_;
    uint32_t itemSize_;
};

// ---------------------------------------------------------------- sorter

class ExternalSorter {
public:
    explicit ExternalSorter(FixedItemTraits& traits);
    ~ExternalSorter();
    ExternalSorter(const ExternalSorter&) = delete;
    ExternalSorter& operator=(const ExternalSorter&) = delete;

    // Takes the item (copies its bytes, then disposes of it). A run is written
    // first when the current one holds kRunBytes or more. False when the item
    // could not be kept (no memory).
    bool Add(void* item);
    // The same with a copy of the item's bytes, which stay the caller's.
    bool AddCopy(const void* item);
    // Ends the input: kSorterOk, kSorterTooManyRuns, kSorterWriteFailed, or
    // kSorterReadFailed when the runs cannot be read back.
    int Finish();
    // The smallest item left as a new item (the caller takes it), or null at
    // the end and after any failure.
    void* Next();
    // The same where the item lies, valid until the next call of Next or
    // NextInPlace.
    const uint8_t* NextInPlace();

    int status() const { return status_; }
    uint32_t runsWritten() const { return runs_; }
    bool HasTemporaryFile() const { return stream_ != nullptr && stream_->HasFile(); }
    // The Windows error of the temporary file's failed creation or write; 0
    // when it gave none.
    uint32_t osError() const { return stream_ != nullptr ? stream_->osError() : 0; }

    // An item by its 8 bytes after the shared ones as a number (most
    // significant first, zero past the compare length), beside where it
    // lies; for runs, a reader too.
    struct Slot {
        uint64_t prefix;
        const uint8_t* item;
        RunReader* reader;
    };

private:
    uint64_t Prefix(const uint8_t* item) const;
    bool Less(const Slot& a, const Slot& b) const;
    void SortRun();
    void WriteRun();
    void SiftDown(size_t i);
    bool AdvanceTop();
    void Fail(int status);

    FixedItemTraits& traits_;
    const uint32_t itemSize_;
    const uint32_t compareLength_;
    // The first item's compared bytes, and how many leading bytes of them
    // every item added so far has too: the slots of one sort or one merge
    // are all made with the same count.
    std::vector<uint8_t> first_;
    uint32_t shared_ = 0;
    // The current run: its items in arrival order, and in sorted order once
    // sorted.
    std::vector<uint8_t> run_;
    uint32_t runItems_ = 0;
    std::vector<Slot> order_;
    size_t nextInOrder_ = 0;
    std::vector<uint8_t> sorted_;
    std::unique_ptr<SpillStream> stream_;
    // The merge: the readers (declared after the stream they read, so they
    // go first), and the heap of their current items. The top's reader moves
    // on at the next call, so that the item handed out stays in place.
    std::vector<std::unique_ptr<RunReader>> readers_;
    std::vector<Slot> heap_;
    bool advanceTop_ = false;
    uint32_t runBytes_ = 0;
    uint32_t runs_ = 0;
    int status_ = kSorterOk;
};

// The result code a caller reports for a sorter's failure (see above); 0 for
// none.
int32_t SorterError(const ExternalSorter& sorter);

}  // namespace pwk
