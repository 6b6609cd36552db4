// The configuration of a run: option maps, settings file and case file.
#pragma once

#include "Configuration/Config.h"
#include "Configuration/SettingsConfig.h"
#include "Configuration/option_maps.h"
