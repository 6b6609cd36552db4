#include "Examples/Examples.h"

// An acoustic pulse on a 1-D lattice, recorded by ten sets of static probes.
void Examples::gaussianPulse() {
    detail::runBuiltin("../Examples/GaussianPulse/settings.yaml", "../Examples/GaussianPulse/gaussian.yaml",
                       simulationThreadSlow, true, true);
}
