// Host entry of the display-quantity kernels.
#pragma once

#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

// The field copy the density gradient reads. During a run the second copy
// holds the state one step before the latest (Previous); before the first
// step nothing has written it, and the initial state is the latest (Latest).
enum class GradientCopy { Previous, Latest };

// Launches the kernel of field id `id` over `cfg` and waits for it: the
// gradient (post_proc_grad3 on plane `gradientPlane` of the copy `copy`) for
// id 0, the quantity kernel for ids 1 to 6. Other ids launch nothing.
template <class U, class T>
void launchDisplayQuantity(const LaunchConfig& cfg, float* r, SystemVariables2D<T>* var, dim3 screen, dim3 sim,
                           int id, int gradientPlane, GradientCopy copy = GradientCopy::Previous);
