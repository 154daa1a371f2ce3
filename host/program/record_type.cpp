// RecordType: builds the host's field descriptors of a record type.
//
// Descriptor 0 is the record itself, a group spanning the whole record at
// level 0; fields declared outside any group are at level 1, the members of a
// group one level deeper than the group. A group's size is the span of its
// members times its element count, and its group attribute the number of
// fields directly inside it. Overlays and overlaid groups take the offset of
// an earlier field and no storage: they do not move the next field's offset.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hvrunx/name_services.h"
#include "hvrunx/program.h"

namespace hv {

// Gives 0 for a type whose size the type alone does not fix, such as text, decimals and groups.
// Make then falls back on the caller's size or the digit count, and a group gets its size in
// EndGroup.
uint32_t ElementSize(FieldType type) {
    switch (type) {
        case FieldType::Byte:
            return 1;
        case FieldType::Int16:
        case FieldType::UInt16:
            return 2;
        case FieldType::UInt32:
        case FieldType::Date:
        case FieldType::Int32:
        case FieldType::Time:
        case FieldType::Real32:
            return 4;
        case FieldType::Real64:
            return 8;
        default:
            return 0;
    }
}

namespace {

// Copies text into an inline, NUL-terminated descriptor text, cut to fit.
template <size_t N>
void CopyText(char (&out)[N], const std::string& text) {
    // Holding back one byte means the fill below writes at least one NUL, even when the text is
    // cut.
    size_t length = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), length);
    std::memset(out + length, 0, N - length);
}

// Multiplies the dimensions: 3 by 4 gives 12, and a field without dimensions counts as one
// element. The bound of 21 is the one Make applies, and it also holds for a descriptor handed in
// through Raw.
uint32_t CountOf(const HostFieldDescriptor& field) {
    uint32_t count = 1;
    for (int i = 0; i < field.dimensionCount && i < 21; ++i) count *= field.dimensions[i];
    return count;
}

}  // namespace

const char* TypeName(FieldType type) { return _drv_GetTypeName(static_cast<uint8_t>(type)); }

bool TypeFromName(const std::string& name, FieldType* type) {
    // The counter is an int because a uint8_t would wrap at 255 and never end the loop. Codes
    // without a name are skipped, so an empty name finds nothing.
    for (int code = 1; code <= UINT8_MAX; ++code) {
        const char* known = _drv_GetTypeName(static_cast<uint8_t>(code));
        if (*known != '\0' && name == known) {
            // A null type only asks whether the name is known. On failure the caller's value stays
            // untouched.
            if (type != nullptr) *type = static_cast<FieldType>(code);
            return true;
        }
    }
    return false;
}

// The four vectors fields, names, labels and comments run in parallel, indexed by field number,
// with the record itself at 0. Add extends them together; growing one alone would shift the texts
// against the descriptors.
struct RecordType::Impl {
    struct OpenGroup {
        int field;
        bool overlaid;
        uint32_t resumeOffset;  // for an overlaid group: where the next field goes after it
    };

    std::vector<HostFieldDescriptor> fields = std::vector<HostFieldDescriptor>(1);
    std::vector<std::string> names = std::vector<std::string>(1, "RECORD");
    std::vector<std::string> labels = std::vector<std::string>(1, "RECORD");
    std::vector<std::string> comments = std::vector<std::string>(1);
    std::vector<OpenGroup> groups;
    uint32_t offset = 0;  // where the next field goes
    uint32_t end = 0;     // the furthest byte any field reaches
    // Set once the caller supplies descriptor 0, so that Descriptor() leaves its size and group
    // attribute alone.
    bool customRecord = false;

    // Filled by Descriptor().
    std::vector<const char*> labelTexts;
    std::vector<const char*> commentTexts;
    HostTypeDescriptor descriptor{};

    uint8_t Level() const { return static_cast<uint8_t>(groups.size() + 1); }

    // Only the innermost open group counts the new field. BeginGroup adds a group before opening
    // it, so a nested group counts as one field of its parent and not of itself.
    int Add(const HostFieldDescriptor& field, const std::string& name, const std::string& label,
            const std::string& comment) {
        fields.push_back(field);
        names.push_back(name);
        labels.push_back(label.empty() ? name : label);
        comments.push_back(comment);
        if (!groups.empty()) {
            HostFieldDescriptor& group = fields[groups.back().field];
            group.groupAttribute = group.groupAttribute + 1;
        }
        return static_cast<int>(fields.size() - 1);
    }

    // Builds a descriptor without adding it or moving the offset. The level comes from the groups
    // open at this moment, so a group must be made before it is pushed.
    HostFieldDescriptor Make(const std::string& name, FieldType type, uint32_t size,
                             const FieldOptions& options, uint32_t at) const {
        HostFieldDescriptor field{};
        CopyText(field.name, name);
        CopyText(field.secondText, options.secondText);
        CopyText(field.picture, options.picture);
        size_t dimensions = std::min<size_t>(options.dimensions.size(), 21);
        field.dimensionCount = static_cast<int8_t>(dimensions);
        for (size_t i = 0; i < dimensions; ++i) field.dimensions[i] = options.dimensions[i];
        field.type = static_cast<uint8_t>(type);
        field.offset = at;
        uint32_t element = ElementSize(type);
        if (element == 0) element = size;
        // Packed decimals hold two digits a byte plus a half byte for the sign: 5 digits take 3
        // bytes, 6 take 4. An explicit size wins.
        if (type == FieldType::Decimal && size == 0) element = (options.digits + 2u) / 2u;
        field.elementSize = element;
        field.digits = options.digits;
        field.level = Level();
        return field;
    }

    void Reach(uint32_t at) { end = std::max(end, at); }

    // The span of an open group so far, with its members' storage.
    uint32_t SpanOf(const OpenGroup& group) const {
        uint32_t start = fields[group.field].offset;
        uint32_t last = group.overlaid ? start : offset;
        // Fields declared while a group is open follow it in the vector, so everything after it is
        // inside it, nested members included. This holds only until a field is added after the
        // group closes.
        for (size_t i = group.field + 1; i < fields.size(); ++i) {
            last = std::max(last, fields[i].offset + fields[i].elementSize * CountOf(fields[i]));
        }
        return last > start ? last - start : 0;
    }
};

RecordType::RecordType() : impl_(std::make_unique<Impl>()) {
    HostFieldDescriptor& record = impl_->fields[0];
    CopyText(record.name, "RECORD");
    record.type = FIELD_GROUP;
}

RecordType::~RecordType() = default;

// An Int32 with one dimension of 3, placed at offset 4, takes 12 bytes and moves the next field to
// 16.
int RecordType::Field(const std::string& name, FieldType type, uint32_t size, const FieldOptions& options) {
    HostFieldDescriptor field = impl_->Make(name, type, size, options, impl_->offset);
    impl_->offset += field.elementSize * CountOf(field);
    impl_->Reach(impl_->offset);
    return impl_->Add(field, name, options.label, options.comment);
}

int RecordType::Overlay(int over, const std::string& name, FieldType type, uint32_t size,
                        const FieldOptions& options) {
    HostFieldDescriptor field = impl_->Make(name, type, size, options, Offset(over));
    // An overlay may be longer than what it covers, so it can lengthen the record although the
    // next field's offset stays put.
    impl_->Reach(field.offset + field.elementSize * CountOf(field));
    return impl_->Add(field, name, options.label, options.comment);
}

// Zero for over means an ordinary group, since field 0 is the record. The running offset is saved
// before it moves to the group's start.
int RecordType::BeginGroup(const std::string& name, const FieldOptions& options, int over) {
    uint32_t at = over != 0 ? Offset(over) : impl_->offset;
    HostFieldDescriptor group = impl_->Make(name, FieldType::Group, 0, options, at);
    int number = impl_->Add(group, name, options.label, options.comment);
    impl_->groups.push_back({number, over != 0, impl_->offset});
    impl_->offset = at;
    return number;
}

void RecordType::EndGroup() {
    if (impl_->groups.empty()) return;
    Impl::OpenGroup open = impl_->groups.back();
    HostFieldDescriptor& group = impl_->fields[open.field];
    uint32_t span = impl_->SpanOf(open);
    group.elementSize = span;
    impl_->groups.pop_back();
    uint32_t start = group.offset;
    // Member offsets describe the first element only. A group at offset 10 holding an Int16 and an
    // Int32 spans 6 bytes; with a dimension of 5 it ends at 40, where the next field goes.
    uint32_t extent = start + span * CountOf(group);
    impl_->Reach(extent);
    impl_->offset = open.overlaid ? open.resumeOffset : extent;
}

// The descriptor is taken as given, its offset and level included. The offset never moves back, so
// a raw field lying over earlier ones does not cause later fields to overlap them.
int RecordType::Raw(const HostFieldDescriptor& descriptor, const std::string& label,
                    const std::string& comment) {
    std::string name(descriptor.name, strnlen(descriptor.name, sizeof descriptor.name));
    uint32_t extent = descriptor.offset + descriptor.elementSize * CountOf(descriptor);
    impl_->offset = std::max(impl_->offset, extent);
    impl_->Reach(extent);
    return impl_->Add(descriptor, name, label, comment);
}

void RecordType::SetRecordDescriptor(const HostFieldDescriptor& descriptor) {
    impl_->fields[0] = descriptor;
    impl_->names[0] = std::string(descriptor.name, strnlen(descriptor.name, sizeof descriptor.name));
    impl_->labels[0] = impl_->names[0];
    impl_->customRecord = true;
}

// While an overlaid group is open the offset may lie before earlier fields; the furthest byte
// reached keeps the length from shrinking.
uint32_t RecordType::Length() const { return std::max(impl_->offset, impl_->end); }

int RecordType::FieldCount() const { return static_cast<int>(impl_->fields.size() - 1); }

uint32_t RecordType::Offset(int field) const {
    if (field < 0 || field > FieldCount()) return 0;
    return impl_->fields[field].offset;
}

uint32_t RecordType::Size(int field) const {
    // The record's own descriptor gets its size only in Descriptor(), so the length is computed
    // here.
    if (field == 0) return Length();
    if (field < 0 || field > FieldCount()) return 0;
    const HostFieldDescriptor& descriptor = impl_->fields[field];
    return descriptor.elementSize * CountOf(descriptor);
}

FieldType RecordType::Type(int field) const {
    if (field < 0 || field > FieldCount()) return FieldType::Group;
    return static_cast<FieldType>(impl_->fields[field].type);
}

// An unknown number returns a static empty string, so the reference stays valid.
const std::string& RecordType::Name(int field) const {
    static const std::string none;
    if (field < 0 || field > FieldCount()) return none;
    return impl_->names[field];
}

// The first exact match wins; 0 means not found, as field 0 is never searched.
int RecordType::Find(const std::string& name) const {
    for (int i = 1; i <= FieldCount(); ++i) {
        if (impl_->names[i] == name) return i;
    }
    return 0;
}

// The result points into this object's vectors and strings. Adding a field may move them, so call
// this again after any change before using the descriptor.
const HostTypeDescriptor* RecordType::Descriptor() const {
    Impl& impl = *impl_;
    if (!impl.customRecord) {
        // The record group spans the record and holds the fields at level 1.
        HostFieldDescriptor& record = impl.fields[0];
        record.elementSize = Length();
        uint32_t topLevel = 0;
        for (size_t i = 1; i < impl.fields.size(); ++i) topLevel += impl.fields[i].level == 1 ? 1 : 0;
        record.groupAttribute = topLevel;
    }
    // Groups still open take the span of their members so far.
    for (const Impl::OpenGroup& open : impl.groups) impl.fields[open.field].elementSize = impl.SpanOf(open);
    impl.labelTexts.clear();
    impl.commentTexts.clear();
    for (size_t i = 0; i < impl.fields.size(); ++i) {
        impl.labelTexts.push_back(impl.labels[i].c_str());
        impl.commentTexts.push_back(impl.comments[i].empty() ? nullptr : impl.comments[i].c_str());
    }
    impl.descriptor.kind = HOST_TYPE_RECORD;
    impl.descriptor.nameText = nullptr;
    // The count leaves out the record, while the arrays below start with it and so hold one entry
    // more.
    impl.descriptor.fieldCount = static_cast<uint32_t>(impl.fields.size() - 1);
    impl.descriptor.fields = impl.fields.data();
    impl.descriptor.labels = impl.labelTexts.data();
    impl.descriptor.comments = impl.commentTexts.data();
    impl.descriptor.itemSize = Length();
    return &impl.descriptor;
}

}  // namespace hv
