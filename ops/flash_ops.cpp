#include "ops/flash_ops.h"
