// The cloud endpoints of an open library, as the engine shows and compares them.
#pragma once

#include "vellora_core/config/hosts.h"
