// A constant-memory object defined here and written only from another file.
#include "constant_symbol.h"

__constant__ double layerTestScale = 1.5;
__constant__ int layerTestTable[4] = {1, 2, 3, 4};

__global__ void readConstants(double* out) {
    const unsigned i = threadIdx.x;
    DEVICE_ASSERT(i < blockDim.x);
    if (i < 4) out[i] = layerTestScale * layerTestTable[i];
}

cudaError_t launchReadConstants(double* out) {
    return device::launch<readConstants>(dim3(1), dim3(4), out);
}
