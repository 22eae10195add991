// The merge of aligned frames into a full-colour picture, region by region.
//
// Coverage of the aligned frames, the merged picture's noise, and the merge region by
// region (windows with margins, prepared frames, shadow iterations, the reconstruction
// passes).
#pragma once

#include "merge/coverage.hpp"
#include "merge/merge_input.hpp"
#include "merge/merged_noise.hpp"
#include "merge/passes.hpp"
#include "merge/prepared.hpp"
#include "merge/region.hpp"
#include "merge/shadow.hpp"
