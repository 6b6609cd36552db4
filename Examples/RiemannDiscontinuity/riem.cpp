#include "Examples/Examples.h"

// A shock tube on a 2-D lattice: the discontinuity splits into a shock, a
// contact surface and a rarefaction.
void Examples::riem() {
    detail::runBuiltin("../Examples/RiemannDiscontinuity/settings.yaml", "../Examples/RiemannDiscontinuity/riemann.yaml",
                       {.body = simulationThreadSlow, .request_buffer = true});
}
