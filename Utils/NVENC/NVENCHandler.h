// Parameter blocks of NVIDIA's hardware video encoder (NVENC) for a frame size
// and an input buffer. The encoder is not part of the system: the handler fills
// the two blocks and discards them; it opens no encoder and calls no encoder
// function. The block records are our own, holding the values the handler sets.
#pragma once

#include <cstdint>

#include "platform/device_api.h"

enum class NvencCodec : std::uint32_t { None = 0, H264 = 1 };
enum class NvencPreset : std::uint32_t { None = 0, P4 = 4 };
enum class NvencResourceType : std::uint32_t { None = 0, CudaDevicePtr = 1 };
enum class NvencBufferFormat : std::uint32_t { None = 0, NV12 = 1 };

// Encoder initialisation block; every member not set by the handler is zero.
struct NvencInitializeParams {
    std::uint32_t version = 0;
    NvencCodec encodeCodec = NvencCodec::None;
    NvencPreset preset = NvencPreset::None;
    std::uint32_t encodeWidth = 0;
    std::uint32_t encodeHeight = 0;
    std::uint32_t frameRateNum = 0;
    std::uint32_t frameRateDen = 0;
    std::uint32_t enablePTD = 0;  // picture-type decision by the encoder
};

// Input-resource registration block; every member not set by the handler is zero.
struct NvencRegisterResource {
    std::uint32_t version = 0;
    NvencResourceType resourceType = NvencResourceType::None;
    void* resourceToRegister = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    NvencBufferFormat bufferFormat = NvencBufferFormat::None;
};

class NVENCHandler {
public:
    dim3 size{1, 1, 1};  // frame width, height, depth

    // Stores the size and fills (then discards) the initialisation block.
    explicit NVENCHandler(dim3 size = dim3(1, 1, 1));
    // Fills (then discards) the registration block for the device buffer ptr.
    void bind(void* ptr);

    // The blocks as the handler fills them: H.264, preset P4, the frame size,
    // 60/1 frames per second, picture-type decision on; a CUDA device pointer
    // resource of the frame size in NV12.
    static NvencInitializeParams initializeParams(dim3 size);
    static NvencRegisterResource registerResource(dim3 size, void* ptr);
};
