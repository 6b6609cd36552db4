// The flat record of case parameters shared by host and kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Every field starts at zero; then the declared defaults apply.
struct SolverParams {
    double variables[8] = {};  // indexed by GasProperties Pressure..Beta
    double* var = nullptr;     // device copy of the gas variables
    double lattice_constant = 0.0;
    double dt = 0.0;
    double dx = 0.0;
    double beta = 0.0;
    double bc_scale = 1.0;
    std::int32_t boundary_px_id = 0;
    std::int32_t boundary_py_id = 0;
    std::int64_t N_PROBE = 0;
    std::int64_t N_PROBE_STATIC = 0;
    std::int64_t N_PULSE = 0;
    std::int64_t CENTER = 0;
    std::int64_t N = 0;
    double sigma = 0.0;
    double A = 0.0;
    double cv = 0.0;
    std::int64_t location = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double P_RATIO = 0.0;
    double T_RATIO = 0.0;
    double trigger = 0.0;
    double trigger2 = 0.0;
    double trigger3 = 0.0;
    double noseX = 0.0;
    double noseY = 0.0;
    bool riemann = false;
    bool builtin = false;
};

static_assert(std::is_trivially_copyable_v<SolverParams>);
static_assert(std::is_standard_layout_v<SolverParams>);
static_assert(offsetof(SolverParams, var) == 64 && offsetof(SolverParams, bc_scale) == 104 &&
              offsetof(SolverParams, boundary_px_id) == 112 && offsetof(SolverParams, N_PROBE) == 120 &&
              offsetof(SolverParams, sigma) == 160 && offsetof(SolverParams, riemann) == 264 &&
              sizeof(SolverParams) == 272);
