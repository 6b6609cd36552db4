// cuda build only: links a kernel that reads constants written by host code in
// another translation unit (relocatable device code), and runs it when a GPU exists.
#include <cstdio>

#include "../tests/constant_symbol.h"
#include "../tests/constant_writer.h"

int main() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
        std::printf("no GPU: link check only\n");
        return 0;
    }
    double* out = nullptr;
    const int table[4] = {10, 20, 30, 40};
    if (cudaMalloc(reinterpret_cast<void**>(&out), 4 * sizeof(double)) != cudaSuccess) return 1;
    if (writeLayerConstants(0.5, table) != cudaSuccess || launchReadConstants(out) != cudaSuccess) return 1;
    double h[4] = {};
    cudaMemcpy(h, out, sizeof(h), cudaMemcpyDeviceToHost);
    cudaFree(out);
    std::printf("constants read back: %g %g %g %g\n", h[0], h[1], h[2], h[3]);
    return h[0] == 5.0 && h[3] == 20.0 ? 0 : 1;
}
