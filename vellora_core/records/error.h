// The error every operation of the library's face returns, for the engine,
// with the cloud API's error it may carry.
#pragma once

#include "vellora_core/util/error.h"
#include "vellora_core/util/http_api_error.h"
