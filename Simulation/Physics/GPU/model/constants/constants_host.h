// Host-side writer of the model's start-up scalars in constant memory.
#pragma once

#include <cstdint>

#include "platform/device_api.h"

// The nine case values the kernels read from constant memory. The defaults
// are the symbols' initial values (constants.cu): writing a default record
// puts constant memory back as the process started.
struct ModelStartupConstants {
    double beta_relaxation = 0.0;
    double scale_of_bc = 0.0;
    std::uint32_t boundary_id_x = 0;
    std::uint32_t boundary_id_y = 0;
    bool boundary_enable = false;
    bool default_boundary = true;
    bool nozzle_flow = false;
    double v_inf_x = 1.4;
    double T_MAX = 1.0;
};

// Copies the nine values into their symbols, one copy of exactly the symbol's
// size each, in the order of the record. Every copy is attempted; a failed copy
// leaves its symbol unchanged. Returns the first failure, or cudaSuccess.
cudaError_t writeModelStartupConstants(const ModelStartupConstants& values);

