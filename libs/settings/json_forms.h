// The JSON forms of the settings records, for the .cpp files that read and
// write them. Only the forward declarations of the JSON library come in here.
#pragma once

#include "libs/settings/config_read.h"
#include "libs/settings/keymap.h"
#include "libs/settings/preferences.h"
