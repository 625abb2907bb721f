// The error every operation of the library's face returns, for the engine.
#pragma once

#include "vellora_core/util/error.h"
