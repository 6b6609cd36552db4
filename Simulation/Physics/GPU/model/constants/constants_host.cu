// Host code that writes the start-up scalars defined in constants.cu.
#include "Simulation/Physics/GPU/model/constants/constants_host.h"

#include "Simulation/Physics/GPU/model/constants/constants.h"

cudaError_t writeModelStartupConstants(const ModelStartupConstants& values) {
    const std::uint8_t enable = values.boundary_enable ? 1 : 0;
    const std::uint8_t defaultBoundary = values.default_boundary ? 1 : 0;
    const std::uint8_t nozzle = values.nozzle_flow ? 1 : 0;
    const cudaError_t results[] = {
        cudaMemcpyToSymbol(beta_relaxation, &values.beta_relaxation, sizeof(double)),
        cudaMemcpyToSymbol(scale_of_bc, &values.scale_of_bc, sizeof(double)),
        cudaMemcpyToSymbol(boundary_id_x, &values.boundary_id_x, sizeof(std::uint32_t)),
        cudaMemcpyToSymbol(boundary_id_y, &values.boundary_id_y, sizeof(std::uint32_t)),
        cudaMemcpyToSymbol(boundary_enable, &enable, sizeof(std::uint8_t)),
        cudaMemcpyToSymbol(default_boundary, &defaultBoundary, sizeof(std::uint8_t)),
        cudaMemcpyToSymbol(nozzle_flow, &nozzle, sizeof(std::uint8_t)),
        cudaMemcpyToSymbol(v_inf_x, &values.v_inf_x, sizeof(double)),
        cudaMemcpyToSymbol(T_MAX, &values.T_MAX, sizeof(double)),
    };
    for (const cudaError_t r : results) {
        if (r != cudaSuccess) return r;
    }
    return cudaSuccess;
}
