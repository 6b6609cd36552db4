#include "Examples/Examples.h"

// Entry without a Python name; it reads its files like the others.
void Examples::machDiamonds() {
    detail::runBuiltin("../Examples/machDiamonds/settings.yaml", "../Examples/machDiamonds/machDiamonds.yaml",
                       {.body = simulationThread});
}
