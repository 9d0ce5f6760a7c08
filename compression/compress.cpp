// Block coder: the bit writer, the stream header and trailer, and the coding of
// one sorted block into move-to-front symbols and Huffman-coded groups.
#include "qklib_private.h"
