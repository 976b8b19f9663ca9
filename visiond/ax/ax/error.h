// visiond's code names the shared error type (common/error.h) in its own namespace.
#pragma once

#include "common/error.h"

namespace ax {
using common::Error;
using common::Errorf;
using common::Result;
}  // namespace ax
