/*
 * Records the first device error of a run with its stage, raises `end`, and prints the runtime's
 * error string.
 */
#include "Utils/CommandBuffers/CommandBuffer.h"

#include <iostream>

#include "Utils/Console/console.h"

void reportDeviceError(CommandBuffer& cb, const char* stage, cudaError_t error) {
    // A later error still raises `end` and prints, but the record keeps the first stage and code.
    cb.device_error.record(stage, error);
    cb.end.store(true);
    const auto line = console::lockLine();
    std::cout << "Cuda Error detected : " << cudaGetErrorString(error) << std::endl;
}
