// SPDX-License-Identifier: MIT
/* A shared object of a user's that carries the library inside it: linking it
 * with libqk2.a needs position-independent code in the archive. */
#include "qklib.h"

const char *wrapVersion(void) { return QK2_qklibVersion(); }
