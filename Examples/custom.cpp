/*
 * Runs a case from caller-given settings and case files; a null path throws invalid_argument.
 */
#include <stdexcept>

#include "Examples/Examples.h"

void Examples::custom_example(char* settings_path, char* config_path) {
    if (!settings_path || !config_path) throw std::invalid_argument("custom: both file paths are needed");
    detail::runCase({.settings_path = settings_path, .config_path = config_path, .body = simulationThread});
}
