// Option strings resolve to their enums; an unlisted string yields 0 and is
// added to its map.
#include <gtest/gtest.h>

#include "Rendering/config.h"
#include "Utils/Configuration/option_maps.h"

namespace {

// Each row looks up a string the settings file may hold and compares the enum it yields. Several
// spellings, such as "float4_32a" and "float4", give the same value.
TEST(OptionMaps, ListedStringsResolveAsTheSettingsReadThem) {
    struct Case {
        const char* key;
        precisionMode expected;
    } precisions[] = {
        {"float4_32a", float32_4}, {"double4_32a", double64_4_32a}, {"double4_16a", double64_4_16a},
        {"float4", float32_4},     {"float", float_32},             {"double", float_64},
        {"half", float_16},        {"float_32", float_32},          {"float_64", float_64},
        {"float_16", float_16},
    };
    // Streaming the key into the failure message names the failing row. Inside the loop, the two
    // values alone would not show which key failed.
    for (const auto& c : precisions) EXPECT_EQ(compute_precision_map[c.key], c.expected) << c.key;

    // One map serves both enums: the caller's conversion decides the meaning.
    struct Placement {
        const char* key;
        initMode asMode;
        memoryType asBuffer;
    } placements[] = {
        {"Shared", Shared, DevicePure},     {"shared", Shared, DevicePure},      {"Device", Device, HostPinned},
        {"device", Device, HostPinned},     {"Host", Host, HostGeneric},         {"host", Host, HostGeneric},
        {"DevicePure", Shared, DevicePure}, {"HostGeneric", Host, HostGeneric},  {"HostPinned", Device, HostPinned},
        {"DeviceAsync", Experimental, DeviceAsync},
    };
    for (const auto& c : placements) {
        // The stored value is cast to each enum in turn. "Device" gives Device as initMode but
        // HostPinned as memoryType, so the two enums share numbers, not names.
        EXPECT_EQ(static_cast<initMode>(enum_map[c.key]), c.asMode) << c.key;
        EXPECT_EQ(static_cast<memoryType>(enum_map[c.key]), c.asBuffer) << c.key;
    }

    EXPECT_EQ(renderer_map["DIRECT"], DIRECT);
    EXPECT_EQ(renderer_map["direct"], DIRECT);
    EXPECT_EQ(renderer_map["egl"], EGL);
    EXPECT_EQ(renderer_map["GLFW"], GLFW);
    EXPECT_EQ(buffering_map["compressed"], compressed);
    EXPECT_EQ(buffering_map["full"], full);
    // "double" means different things in the two precision maps.
    EXPECT_EQ(precision_map["double"], 1);
    // An unlisted key would also give 0, so this check cannot tell a listed zero from a miss.
    EXPECT_EQ(precision_map["FP32"], 0);
    // count is used rather than [], because [] on a miss adds the key and would change the map
    // being checked.
    EXPECT_EQ(renderer_map1.count("direct"), 0u);
    EXPECT_EQ(renderer_reverse_map.count(DIRECT), 0u);
    EXPECT_EQ(compute_precision_reverse_map[double64_4_16a], "double4_16a");
}

// A miss through [] stores a new entry. The maps are shared by every test in the process, so keys
// added here stay for later tests.
TEST(OptionMaps, UnlistedStringYieldsZeroAndGrowsTheMap) {
    const std::size_t renderers = renderer_map.size();
    // The case differs from "DIRECT" and "direct", so this lookup misses and yields the enumerator
    // whose value is 0, which is GLFW.
    EXPECT_EQ(renderer_map["Direct"], GLFW);  // keys are case-sensitive
    EXPECT_EQ(renderer_map.size(), renderers + 1);
    // at() finds the key only because the miss through [] above stored it.
    EXPECT_EQ(renderer_map.at("Direct"), GLFW);

    const std::size_t precisions = compute_precision_map.size();
    // The leading space is kept, so this misses and yields float32_4, the zero value.
    EXPECT_EQ(compute_precision_map[" float"], float32_4);  // no trimming
    EXPECT_EQ(compute_precision_map.size(), precisions + 1);
    EXPECT_EQ(compute_precision_map[" float"], float32_4);
    // The second lookup finds the entry the first one stored, so the size grows only once.
    EXPECT_EQ(compute_precision_map.size(), precisions + 1);  // a second miss finds the added entry

    const std::size_t placements = enum_map.size();
    // Only "HostPinned" is listed, so the lowercase "pinned" misses and yields 0.
    EXPECT_EQ(enum_map["pinned"], 0);
    EXPECT_EQ(enum_map.size(), placements + 1);
}

}  // namespace
