#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Short bounded fuzzing for CI: every target for FUZZ_SECONDS (default 60) on
# its seed corpus and past findings, all at once; a finding fails the run.
# See fuzz/campaign.sh, which does the work, for the folders and the summary.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-60} FUZZ_JOBS=${FUZZ_JOBS:-1} exec ./fuzz/campaign.sh "$@"
