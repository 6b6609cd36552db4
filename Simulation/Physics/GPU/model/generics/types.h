// Small device records of the lattice model and the storage-type trait.
#pragma once

#include <type_traits>

#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

// Equilibrium result: x = 0.999 x positivity bound, y = largest relative
// deviation between f and feq, z = Newton iteration index at which the solve ended.
template <class T>
struct Vec3 {
    T x;
    T y;
    T z;
};

// The four one-dimensional weights W0..W3 of the dynamic-weight model.
template <class T>
struct Vec4 {
    T x;
    T y;
    T z;
    T w;
};

// Moments of one cell, in the compute precision.
template <class T>
struct Properties {
    T rho;    // density
    T ux;     // x velocity
    T uy;     // y velocity
    T theta;  // temperature
    T E;      // total energy moment (f kinetic part plus sum of g)
};

// Planes are allocated as four-wide vectors and addressed as scalars.
template <class U>
struct StorageScalar;
template <>
struct StorageScalar<float> {
    using type = float;
};
template <>
struct StorageScalar<double> {
    using type = double;
};
template <>
struct StorageScalar<float4> {
    using type = float;
};
template <>
struct StorageScalar<double4_32a> {
    using type = double;
};
template <class U>
using storage_scalar_t = typename StorageScalar<U>::type;

// The four-wide plane vector of a compute precision (float4 or double4_32a).
template <class T>
using storage_vector_t = std::conditional_t<std::is_same_v<T, float>, float4, double4_32a>;

// The scalar plane behind a buffer of four-wide vectors.
template <class U>
__host__ __device__ inline storage_scalar_t<U>* planeOf(const Buffer<U>& b) {
    return reinterpret_cast<storage_scalar_t<U>*>(b.data);
}

// Number of columns of the dynamic-weight kernel's shared weight rows (one per thread).
inline constexpr int WEIGHT_COLUMNS = 128;

// A row pointer into the shared weight table: rows[j][t] is W_j (or 1/W_j) of thread t.
template <class T>
using WeightRows = const T (*)[WEIGHT_COLUMNS];

// Scalars passed by value are not used for template deduction.
template <class T>
using scalar_arg_t = std::type_identity_t<T>;
