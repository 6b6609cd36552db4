// Enums and records shared by host and device code. Records copied bit for bit
// between host and GPU keep their field order and widths in both compilations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Utils/lattice_layout.h"
#include "platform/device_api.h"

enum SolverType : std::int32_t { Solver1D = 0, Solver2D = 1, Solver3D = 2 };
enum initMode : std::int32_t { Device = 0, Host = 1, Shared = 2, Experimental = 3 };
enum renderProvider : std::int32_t { GLFW = 0, EGL = 1, DIRECT = 2 };
enum MemorySections : std::int32_t { DRAMType = 0, RegisterType = 1, ComputeType = 2 };
enum precisionMode : std::int32_t {
    float32_4 = 0,
    double64_4_16a = 1,
    double64_4_32a = 2,
    float_16 = 3,
    float_32 = 4,
    float_64 = 5
};
enum memoryType : std::int32_t { HostPinned = 0, HostGeneric = 1, DevicePure = 2, DeviceAsync = 3 };
enum bufferingType : std::int32_t { full = 0, compressed = 1 };
enum OS : std::int32_t { windows = 0, linux_os = 1, apple = 2 };
enum GasProperties : std::int32_t {
    Pressure = 0,
    Density = 1,
    Temperature = 2,
    GasConstant = 3,
    Gamma = 4,
    Csound = 5,
    Viscosity = 6,
    Beta = 7,
    Mach = 8,
    vx = 9,
    vy = 10
};

// Table widths of the controller and memory tables (one copy per translation unit).
static constexpr int total_width = 65;
static constexpr int col1_width = 30;
static constexpr int col2_width = 35;

struct Dimensions {
    dim3 screen;
    dim3 sim;
    Dimensions() : screen(1, 1, 1), sim(1, 1, 1) {}
};

struct LaunchConfig {
    dim3 block;   // blocks of a launch (the launch's grid)
    dim3 thread;  // threads per block
    LaunchConfig() : block(1, 1, 1), thread(1, 1, 1) {}
};

// A typed array record; `size` holds the byte count after allocation. It does
// not own `data`: whoever allocated it releases it.
template <class T>
struct Buffer {
    T* data = nullptr;
    std::uint64_t size = 0;
    memoryType type = HostPinned;
};

// Device pointer table of the full layout.
template <class T, class U>
struct Variables {
    Buffer<U> dist;
    Buffer<U> distBuffer;
    Buffer<U> fields;
    Buffer<U> fieldBuffer;
};

template <class T>
struct Vec2 {
    T x;
    T y;
};

template <class T>
struct VecE {
    T x;
    T y;
    T xy;
    T xx;
    T yy;
};

// Device pointer table of the compressed layout: 2N population planes (f then
// g), 2N staging slots (first 2k used), the two field stacks, mask and normals.
template <class U, int N, int k>
struct SystemVariables {
    Buffer<U> dist[2 * N];
    Buffer<U> distBuffer[2 * N];
    Buffer<U> fields;
    Buffer<U> fieldBuffer;
    Buffer<int> boundary_mask;
    Buffer<Vec2<float>> normals;
};

// The compressed-layout table of the 2-D model (Q velocities, batch width 8).
template <class U>
using SystemVariables2D = SystemVariables<U, Pipeline2D::Q, Pipeline2D::kBatchWidth>;

struct EventParse {
    double time = 0.0;  // microseconds
    std::string name;
};

struct FieldRasterConfig {
    std::string name;
    std::string output;
    std::int32_t id = 0;
    float min = 0.0f;
    float max = 0.0f;
    bool autoset = false;
};

struct Row {
    std::string name;
    std::string value;
    std::string unit;
};

// Layout checks of the records shared with the device.
static_assert(sizeof(dim3) == 12);
static_assert(sizeof(Buffer<float>) == 24 && offsetof(Buffer<float>, size) == 8 && offsetof(Buffer<float>, type) == 16);
static_assert(sizeof(Vec2<float>) == 8 && sizeof(Vec2<double>) == 16);
static_assert(sizeof(VecE<int>) == 20 && sizeof(VecE<float>) == 20 && sizeof(VecE<double>) == 40);
static_assert(sizeof(Variables<float, float4>) == 4 * sizeof(Buffer<float4>));
static_assert(sizeof(SystemVariables2D<float4>) == (2 * Pipeline2D::kPopulationPlanes + 4) * sizeof(Buffer<float4>));
static_assert(alignof(double4_32a) == 32 && sizeof(double4_32a) == 32);
static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
static_assert(std::is_trivially_copyable_v<Buffer<float>> && std::is_trivially_copyable_v<SystemVariables2D<float4>>);
