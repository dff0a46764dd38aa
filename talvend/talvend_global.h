// The daemon context record owned by the daemon machine's module.
#pragma once

#include "talvend.h"

extern talvend_context talvend;
