#include "output_formats.h"
