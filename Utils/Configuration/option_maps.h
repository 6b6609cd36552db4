// Option maps between the strings of the settings file and the option enums.
// Keys compare exactly (case-sensitive, no trimming). Lookups index the map:
// a string that is not listed is added with the value 0 and yields 0, so an
// unknown option falls back to the enum's first value without a message.
// Lookups run during start-up on the caller's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Utils/solver_typedefs.h"

inline std::map<std::string, precisionMode> compute_precision_map = {
    {"float4_32a", float32_4}, {"double4_32a", double64_4_32a}, {"double4_16a", double64_4_16a},
    {"float4", float32_4},     {"float", float_32},             {"double", float_64},
    {"half", float_16},        {"float_32", float_32},          {"float_64", float_64},
    {"float_16", float_16},
};

// One map for both initMode and memoryType; the caller converts the value.
inline std::map<std::string, std::int32_t> enum_map = {
    {"Shared", 2},     {"shared", 2},      {"Device", 0},     {"device", 0},          {"Host", 1}, {"host", 1},
    {"DevicePure", 2}, {"HostGeneric", 1}, {"HostPinned", 0}, {"DeviceAsync", 3},
};

inline std::map<std::string, renderProvider> renderer_map = {
    {"GLFW", GLFW}, {"glfw", GLFW}, {"EGL", EGL}, {"egl", EGL}, {"direct", DIRECT}, {"DIRECT", DIRECT},
};

inline std::map<std::string, bufferingType> buffering_map = {
    {"compressed", compressed},
    {"full", full},
};

inline std::map<std::string, std::int32_t> precision_map = {
    {"fp32", 0}, {"FP32", 0}, {"float", 0}, {"float32", 0}, {"double", 1}, {"FP64", 1}, {"fp64", 1}, {"float64", 1},
};

inline std::map<initMode, std::string> reverse_precision_map = {
    {Device, "Device"},
    {Host, "Host"},
    {Shared, "Shared"},
};

inline std::map<memoryType, std::string> enum_reverse_map = {
    {DevicePure, "DevicePure"},
    {HostGeneric, "HostGeneric"},
    {HostPinned, "HostPinned"},
    {DeviceAsync, "DeviceAsync"},
};

inline std::map<precisionMode, std::string> compute_precision_reverse_map = {
    {float32_4, "float4_32a"}, {double64_4_16a, "double4_16a"}, {double64_4_32a, "double4_32a"},
    {float_16, "float_16"},    {float_32, "float_32"},          {float_64, "float_64"},
};

inline std::map<renderProvider, std::string> renderer_reverse_map = {
    {GLFW, "GLFW"},
    {EGL, "EGL"},
};
