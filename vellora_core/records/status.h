// The status of an open library as the engine shows it (init, login, setting,
// import, ready) with its import and shutdown records.
#pragma once

#include "vellora_core/config/status.h"
