#include "winpath.h"
