// The host's class descriptors of record types, as the driver's activation
// reads them. The classes are inline wrappers over the class services of
// services.h, so that no C++ object crosses the library boundary.
#pragma once

#include "services.h"

class CLASS_DESCRIPTOR {
public:
    // The name and label of descriptor i (0 is the record itself); never null.
    const char* FIELDNAME(int32_t i) const { return Hol$ClassFieldName(handle_, i); }
    const char* FIELDLABEL(int32_t i) const { return Hol$ClassFieldLabel(handle_, i); }

protected:
    void* handle_ = nullptr;
};

class class_descriptor : public CLASS_DESCRIPTOR {
public:
    int32_t NFields() const { return Hol$ClassFieldCount(handle_); }
    // Descriptor i, 0..NFields(); null beyond.
    const HostFieldDescriptor* FieldDesc(int32_t i) const { return Hol$ClassFieldDesc(handle_, i); }
    // A heap copy of the comment of field i that the caller frees, or null.
    char* FieldComment(int32_t i) const { return Hol$ClassFieldComment(handle_, i); }
};

class ClassDesc : public class_descriptor {
public:
    ClassDesc(const void* recordType, int32_t flags) { handle_ = Hol$ClassOpen(recordType, flags); }
    ~ClassDesc() { Hol$ClassClose(handle_); }
    ClassDesc(const ClassDesc&) = delete;
    ClassDesc& operator=(const ClassDesc&) = delete;
    bool Valid() const { return handle_ != nullptr; }
};
