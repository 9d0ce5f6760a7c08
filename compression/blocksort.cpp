// Block sorting: the order of all cyclic rotations of a block. The main
// algorithm (two-byte radix sort, three-way radix quicksort per bucket, bucket
// derivation) runs under a work budget; short blocks and blocks that exhaust
// the budget go to the fallback algorithm (prefix doubling).
#include "qklib_private.h"
