// The engine for the fuzz targets: one scratch installation folder (policy
// and dictionaries from the first-run templates), built once per process.
#pragma once

#include <cstdlib>
#include <memory>

#include "engine_policy.h"
#include "bootstrap.h"
#include "fuzz_scratch.h"
#include "masking_engine.h"

namespace mireval::fuzz {

inline MaskingEngine& engine() {
    static std::unique_ptr<MaskingEngine> e = [] {
        const auto base = scratch_dir() / "base";
        ::setenv("HOME", (scratch_dir() / "home").c_str(), 1);
        ensure_bootstrap(base.string());
        return std::make_unique<MaskingEngine>(load_masking_engine((base / "resources" / "masking_policy.yaml").string(),
                                               base.string()));
    }();
    return *e;
}

}  // namespace mireval::fuzz
