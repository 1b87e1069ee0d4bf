// The fakes are a header of their own: compiled here once, so that the header stands alone and
// every build of the kit, the thread-safety analysis's included, checks its locks.
#include "fenwari/testing/Fakes.h"
