// SPDX-License-Identifier: MIT
// The one guard of every SIMD path in the library. QK_PORTABLE (a build
// option) compiles the plain paths instead, so that they are built and tested
// and must give the same bytes.
#pragma once

#if defined(__SSE2__) && !defined(QK_PORTABLE)
#define QK_HAVE_SSE2 1
#endif
