/*
 * Fills NVENC's initialisation and registration blocks from a frame size; the constructor and bind
 * build the blocks and throw the results away.
 */
#include "Utils/NVENC/NVENCHandler.h"

NVENCHandler::NVENCHandler(dim3 frame) : size(frame) { (void)initializeParams(size); }

void NVENCHandler::bind(void* ptr) { (void)registerResource(size, ptr); }

NvencInitializeParams NVENCHandler::initializeParams(dim3 frame) {
    NvencInitializeParams p;
    p.encodeCodec = NvencCodec::H264;
    p.preset = NvencPreset::P4;
    // Only width and height are used; the frame's depth goes into neither block.
    p.encodeWidth = frame.x;
    p.encodeHeight = frame.y;
    p.frameRateNum = 60;
    p.frameRateDen = 1;
    p.enablePTD = 1;
    return p;
}

NvencRegisterResource NVENCHandler::registerResource(dim3 frame, void* ptr) {
    NvencRegisterResource r;
    r.resourceType = NvencResourceType::CudaDevicePtr;
    r.resourceToRegister = ptr;
    r.width = frame.x;
    r.height = frame.y;
    r.bufferFormat = NvencBufferFormat::NV12;
    return r;
}
