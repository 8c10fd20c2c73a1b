#include "store/obs_layout_settings.h"

#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store::features {

namespace {
constexpr std::string_view kObsLayoutKey = "obs_layout.v1";
}

Result<obs_layout::Layout> load_obs_layout(Store& store) {
    KV_TRY(auto text, get_setting_text(store, kObsLayoutKey));
    obs_layout::Layout layout = obs_layout::build_default_layout();
    if (text) {
        KV_TRY(auto stored, obs_layout::read_layout(*text));
        layout = std::move(stored);
    }
    KV_TRY_STATUS(obs_layout::validate_layout(layout));
    return obs_layout::upgrade_layout(std::move(layout));
}

Result<ObsLayoutSave> save_obs_layout(Store& store, obs_layout::Layout layout) {
    KV_TRY_STATUS(obs_layout::validate_layout(layout));
    const bool lacked_emote_wall = !obs_layout::has_layer(layout, "emote-wall");
    layout = obs_layout::upgrade_layout(std::move(layout));
    return store.transaction([&](Db& db) -> Result<ObsLayoutSave> {
        KV_TRY(auto text, get_setting_text(db, kObsLayoutKey));
        // Compared as stored: neither validated nor upgraded, so a stored
        // document that would no longer validate can still be replaced.
        obs_layout::Layout current = obs_layout::build_default_layout();
        if (text) {
            KV_TRY(auto stored, obs_layout::read_layout(*text));
            current = std::move(stored);
        }
        // A window that loaded before the emote wall existed would drop the
        // layer another window placed: that is a conflict too.
        if (current.revision != layout.revision || (lacked_emote_wall && obs_layout::has_layer(current, "emote-wall"))) {
            return ObsLayoutSave{ObsLayoutSave::Outcome::conflict, {}};
        }
        layout.revision = current.revision + 1;
        KV_TRY_STATUS(put_setting_text(db, kObsLayoutKey, obs_layout::to_text(layout)));
        return ObsLayoutSave{ObsLayoutSave::Outcome::saved, layout};
    });
}

}  // namespace korvanel::store::features
