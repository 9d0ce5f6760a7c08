// SPDX-License-Identifier: MIT
// A second, deliberately plain model of the optimizer's algorithm for the tests:
// indices instead of pointers, one function per step, no growth or lists (which
// change no result). It gives the report lines after the banner and the solution
// file, to be compared byte for byte with rovan_prog.
#pragma once

#include <string>

#include "support.h"

namespace rovan_test {

struct ModelResult {
    std::string report;    // from "nodes" to "done"
    std::string solution;  // the contents of rovan.out
};

ModelResult run_model(const Instance &instance);

}  // namespace rovan_test
