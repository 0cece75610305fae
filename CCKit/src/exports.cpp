// The shared library's own translation unit; the exported functions (boundary.cpp) live in the core archive, which
// is linked whole so that all of them are kept.
#include "cckit.h"
