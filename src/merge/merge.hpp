// The merge module: coverage of the aligned frames, and the merge of aligned frames into
// a full-colour picture region by region (windows with margins, prepared frames, shadow
// iterations, the reconstruction passes).
#pragma once

#include "merge/coverage.hpp"
#include "merge/merge_input.hpp"
#include "merge/merged_noise.hpp"
#include "merge/passes.hpp"
#include "merge/prepared.hpp"
#include "merge/region.hpp"
#include "merge/shadow.hpp"
