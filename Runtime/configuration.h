// The configuration of a run: option maps, settings file and case file.
#pragma once

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/option_maps.h"
