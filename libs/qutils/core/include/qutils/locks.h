// The library's synchronisation primitives in one include.
#pragma once

#include "qutils/atomicint.h"
#include "qutils/countingrwlock.h"
#include "qutils/criticalsection.h"
#include "qutils/event.h"
#include "qutils/slotlock.h"
#include "qutils/spinrwlock.h"
