#include "Examples/Examples.h"

// Entry without a Python name; it reads its files like the others.
void Examples::cylinder() {
    detail::runBuiltin("../Examples/CylinderImpact/settings.yaml", "../Examples/CylinderImpact/cylinder.yaml",
                       {.body = simulationThread});
}
