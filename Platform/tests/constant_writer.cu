// Host code that writes the constants another file defines and its kernel reads.
#include "constant_writer.h"

#include "constant_symbol.h"

cudaError_t writeLayerConstants(double scale, const int (&table)[4]) {
    cudaError_t e = cudaMemcpyToSymbol(layerTestScale, &scale, sizeof(double));
    if (e != cudaSuccess) return e;
    return cudaMemcpyToSymbol(layerTestTable, table, sizeof(table));
}

cudaError_t writeLayerTableEntry(int value, std::size_t offset) {
    return cudaMemcpyToSymbol(layerTestTable, &value, sizeof(int), offset);
}
