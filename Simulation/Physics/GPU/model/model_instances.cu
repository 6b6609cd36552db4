// Compile check for nvcc: one kernel per precision that instantiates every
// device function of the model, including functions no step kernel uses.
// Never launched; the cuda build compiles it to PTX for one architecture, outside
// the library.
#include "Simulation/Physics/GPU/model/model.h"

namespace {

template <class T, class U>
__global__ void everyModelFunction(dim3 grid, SystemVariables2D<U>* var, SolverParams* params) {
    using S = storage_scalar_t<U>;
    using Pipeline2D::Q;
    __shared__ S* f_dram[Q];
    __shared__ S* g_dram[Q];
    __shared__ S* f_dram_buffer[Pipeline2D::kBatchWidth];
    __shared__ S* g_dram_buffer[Pipeline2D::kBatchWidth];
    __shared__ T ws[4][WEIGHT_COLUMNS];
    __shared__ T ws_inv[4][WEIGHT_COLUMNS];
    const unsigned t = threadIdx.x;
    loadPlaneTables(var, f_dram, g_dram, t);
    loadStagingTables(var, f_dram_buffer, g_dram_buffer, t);
    __syncthreads();
    const unsigned x = t, y = 0, n = x, P = grid.x * grid.y;
    if (x >= grid.x) return;
    Properties<T> props{};
    getCellPropertiesDual(f_dram, g_dram, var, props, n);
    getCellPropertiesDual<true>(f_dram, g_dram, var, props, n);
    T f[Q], g[Q], feq[Q], lambda[4];
    getCellProperties_shiftedDual(f, g, var, props, n);
    getMultipliers(var->fields, lambda, n, P);
    const Vec4<T> W = _getWeights(props.theta);
    const T wv[4] = {W.x, W.y, W.z, W.w};
    for (int j = 0; j < 4; ++j) {
        ws[j][t] = wv[j];
        ws_inv[j][t] = model_math::rcpRN(wv[j]);
    }
    Vec3<T> R = equilibriumGenericDualFused(f_dram, g_dram, lambda, f, feq, var, props, n, 0u);
    R = equilibriumGenericDualFused<true>(f_dram, g_dram, lambda, f, feq, var, props, n, 0u);
    R = equilibriumGenericDualFused(ws, f_dram, g_dram, lambda, f, feq, var, props, n, t);
    (void)equilibriumGenericDual(lambda, props, n);
    (void)equilibriumGenericDual(lambda, ws, props, t);
    (void)evalEquilibrium(f, g, feq, lambda, var, props, n, std::int64_t{P});
    R = evalEquilibrium(f, g, feq, lambda, ws, var, props, n, std::int64_t{P}, t);
    setMultipliers(var->fieldBuffer, lambda, n, P);
    stage_fields(var, props, Vec2<T>{0, 0}, n, 0u, grid, params);
    Vec2<T> a = relaxEntropyBSFLOAT(props, R, f, feq, 0, 0u, params);
    a = relaxEntropyBSFLOAT<true>(props, R, f, feq, 0, 0u, params);
    a = relaxEntropyBS(ws_inv, props, R, f, feq, 0, params, 0u, t);
    a = relaxEntropyBS<true>(ws_inv, props, R, f, feq, 0, params, 0u, t);
    collideAndStage(f_dram, g_dram, f_dram_buffer, g_dram_buffer, f, g, lambda, props, var, a.x, n, x, y, grid, params);
    collideAndStage(ws, f_dram, g_dram, lambda, f, g, props, var, a.x, n, x, y, grid, params, t);
    collideAndStage(f, g, feq, lambda, props, var, a.x, n, x, y, grid, params);
    collideAndStageNOCOLLISION(f_dram, g_dram, f, g, lambda, props, var, 0, n, x, y, grid, params);
    stage_nocollision(f, g, var, n, x, y, grid);
    collide_basic_slipBoundary(f, g, feq, props, var, 0, static_cast<int>(x), static_cast<int>(y), grid, n);
    stage_custom(0, var, props, Vec2<T>{0, 0}, params, n, grid);
    T J[4][4] = {}, r[4] = {}, d[4];
    solveLDL(J, r, d);
    if constexpr (std::is_same_v<T, double>) solveCholesky(J, r, d);
    T s = 0, c = 0;
    kahanAdd(s, c, inverseFast(device_exp(T(1))));
}

}  // namespace

// Referenced so that both instances are compiled.
extern void (*const modelCompileCheckFloat)(dim3, SystemVariables2D<float4>*, SolverParams*);
extern void (*const modelCompileCheckDouble)(dim3, SystemVariables2D<double4_32a>*, SolverParams*);
void (*const modelCompileCheckFloat)(dim3, SystemVariables2D<float4>*,
                                     SolverParams*) = everyModelFunction<float, float4>;
void (*const modelCompileCheckDouble)(dim3, SystemVariables2D<double4_32a>*,
                                      SolverParams*) = everyModelFunction<double, double4_32a>;
