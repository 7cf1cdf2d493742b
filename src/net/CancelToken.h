// The network library's name for the program's cancellation flag (core/CancelToken.h), which
// lives in core so that the settings object's API handlers can take one too. Any thread.
#pragma once

#include "core/CancelToken.h"

namespace tvx::net {
using tvx::CancelToken;
}  // namespace tvx::net
