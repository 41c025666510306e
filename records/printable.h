// Text from a reader as it can be shown: see base/printable.h.
#pragma once

#include "base/printable.h"
