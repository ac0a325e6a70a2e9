#include "run_statistics.h"
