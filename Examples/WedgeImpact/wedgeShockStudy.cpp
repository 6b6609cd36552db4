#include "Examples/Examples.h"

// A planar shock running onto a free-slip wedge: reflection at the nose and
// the faces, diffraction at the rear corners.
void Examples::wedgeShockStudy() {
    detail::runBuiltin("../Examples/WedgeImpact/settings.yaml", "../Examples/WedgeImpact/wedge.yaml",
                       {.body = simulationThread});
}
