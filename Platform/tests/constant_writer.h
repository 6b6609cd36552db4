/*
 * Declares writers for a scale with four-int table, and one entry.
 */
#pragma once
#include <cstddef>
#include "platform/device_api.h"

cudaError_t writeLayerConstants(double scale, const int (&table)[4]);
cudaError_t writeLayerTableEntry(int value, std::size_t offset);
