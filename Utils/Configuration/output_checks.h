// Checks of the case's video outputs against each other and against the
// run's own files.
#pragma once

#include <string>
#include <vector>

#include "Utils/Configuration/config_checks.h"
#include "Utils/solver_typedefs.h"

class SettingsConfig;

namespace config_detail {

// Refuses (Refused, naming the case file and both keys with their values) a
// list of raster fields of which two write one file, or one writes the
// settings file, the case file or a log file of the run (the start-up log
// "Runtime.log", the settings' solver_log and memory_log, and the logs of the
// logging folder): its video would replace it. Names are compared as files
// (relative to the working directory, through links to existing files);
// outputs that are not file names (a URL, "-") only as written.
void checkVideoOutputs(const std::vector<FieldRasterConfig>& fields, const SettingsConfig& settings,
                       const ValueChecks& check);

}  // namespace config_detail
