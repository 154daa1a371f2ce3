// A driver loaded by name once for the whole test program, as a host runtime
// loads it, and a small record type to declare files with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hvrunx/host_state.h"
#include "hvrunx/program.h"

class LoadedDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (driver_ != nullptr) return;
        driver_ = new hv::Driver;
        std::string error;
        ASSERT_TRUE(driver_->Load(hv::Driver::DefaultPath(), &error)) << error;
    }
    void SetUp() override {
        ASSERT_NE(driver_, nullptr);
        ASSERT_TRUE(driver_->Loaded());
        hv::host::ClearEvents();
        hv::host::ClearRuntimeError();
    }
    static const hv::Driver& Driver() { return *driver_; }

private:
    // Kept loaded until the process ends: unloading runs the stop routines.
    static inline hv::Driver* driver_ = nullptr;
};

// A copy of a field of a packed record: the test macros bind references, which
// a packed field cannot have.
template <typename T>
T V(T value) {
    return value;
}

inline hv::FieldOptions Picture(const std::string& picture) {
    hv::FieldOptions options;
    options.picture = picture;
    return options;
}
inline hv::FieldOptions Digits(uint8_t digits) {
    hv::FieldOptions options;
    options.digits = digits;
    return options;
}
inline hv::FieldOptions Dimensions(std::vector<uint32_t> dimensions) {
    hv::FieldOptions options;
    options.dimensions = std::move(dimensions);
    return options;
}

// ID int32, NAME string 20, AMOUNT decimal 7 digits, TAGS int16[3].
struct SmallRecord {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20, Picture("s20"));
    int amount = type.Field("AMOUNT", hv::FieldType::Decimal, 0, Digits(7));
    int tags = type.Field("TAGS", hv::FieldType::Int16, 0, Dimensions({3}));
};
