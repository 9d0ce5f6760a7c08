// SPDX-License-Identifier: MIT
// A stand-in archive for the symbol check's own tests: one public name of
// qklib.h, one helper with internal linkage and one routine inside namespace
// qk2 that the check must pass over, and one stray external function that it
// must name.
extern "C" const char *QK2_qklibVersion(void) { return "probe"; }

namespace {

[[gnu::used, gnu::noinline]] int hiddenHelper(int x) { return x + 1; }

}  // namespace

namespace qk2 {

int probeInternal(int x) { return hiddenHelper(x) * 2; }

}  // namespace qk2

int probeStray(int x) { return qk2::probeInternal(x); }
