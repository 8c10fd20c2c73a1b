// The one global OBS layout document ("obs_layout.v1"). A save compares the
// revision the editor loaded with the stored one inside the same immediate
// transaction that writes, so of two windows saving one revision exactly one
// wins and the other is told to reload.
#pragma once

#include "core/error.h"
#include "obs_layout/obs_layout.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::features {

// The stored layout validated and upgraded (the default when none is
// stored); a stored text that does not read or validate fails every load.
Result<obs_layout::Layout> load_obs_layout(Store& store);

struct ObsLayoutSave {
    enum class Outcome { saved, conflict } outcome = Outcome::saved;
    obs_layout::Layout layout;  // saved: as stored, with its new revision
};
// Validation failures come back with the validation's own code and message.
Result<ObsLayoutSave> save_obs_layout(Store& store, obs_layout::Layout layout);

}  // namespace korvanel::store::features
