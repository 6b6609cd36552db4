// The lattice model's device core: constants, moments and multiplier cache,
// equilibrium solver, entropic relaxation, collision and staging.
#pragma once

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/entropy/entropy.h"
#include "Simulation/Physics/GPU/model/equilibrium/equilibrium.h"
#include "Simulation/Physics/GPU/model/generics/generics.h"
#include "Simulation/Physics/GPU/model/generics/moments.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/linalg.h"
