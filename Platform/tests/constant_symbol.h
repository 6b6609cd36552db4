/*
 * Declares a __constant__ double and a four-int table, plus their reader.
 */
#pragma once
#include "platform/device_api.h"

extern __constant__ double layerTestScale;
extern __constant__ int layerTestTable[4];

cudaError_t launchReadConstants(double* out);
