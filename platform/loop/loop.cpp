// Implementation in progress.
#include "loop.h"
