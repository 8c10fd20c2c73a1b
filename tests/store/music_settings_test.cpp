// The stored music settings: the default document while nothing is stored,
// validation on every load and save, field order on disk.
#include <gtest/gtest.h>

#include "store/feature_settings.h"
#include "store/store.h"
#include "temp_folder.h"

namespace korvanel::store {
namespace {

using MusicSettingsStoreTest = testing::StoreFixture;

// Loading must not write: the count stays 0 after the first load.
TEST_F(MusicSettingsStoreTest, LoadGivesDefaultsUntilASaveWritesTheNormalisedDocument) {
    auto first = features::load_music_settings(*store_, "s1");
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(*first, donation_music::default_music_settings());
    EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'donation_music:%'"), "0");

    donation_music::MusicSettings s;
    s.enabled = true;
    // The threshold is trimmed and loses its leading zero and its trailing one, so " 020000.50 "
    // is stored as "20000.5".
    s.tiers[0].threshold_vnd = " 020000.50 ";
    s.tiers[0].copyright_guard = false;
    s.unguarded_acknowledged = true;
    auto saved = features::save_music_settings(*store_, "s1", s);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(saved->tiers[0].threshold_vnd, "20000.5");
    EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'donation_music:s1'"), donation_music::to_text(*saved));
    // The first 28 characters reach to the end of "enabled" and pin the field order. Sorted keys
    // would put enabled before schemaVersion.
    EXPECT_EQ(q("SELECT substr(value, 1, 28) FROM settings WHERE key = 'donation_music:s1'"),
              R"({"schemaVersion":1,"enabled")");
    auto back = features::load_music_settings(*store_, "s1");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *saved);
    // The key contains the session id, so the save for s1 leaves s2 on the defaults.
    EXPECT_EQ(*features::load_music_settings(*store_, "s2"), donation_music::default_music_settings());
}

TEST_F(MusicSettingsStoreTest, RefusedDocumentsWriteNothingAndStoredOnesAreValidatedOnLoad) {
    donation_music::MusicSettings s;
    // The 33 tiers get distinct ids and thresholds, which leaves their number as the reason for
    // the refusal.
    s.tiers.assign(33, donation_music::MusicTier{});
    for (std::size_t i = 0; i < s.tiers.size(); ++i) {
        s.tiers[i].id = "t" + std::to_string(i);
        s.tiers[i].threshold_vnd = std::to_string(i);
    }
    auto refused = features::save_music_settings(*store_, "s1", s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "music_too_many_tiers");
    EXPECT_EQ(refused.error().message(), "music_too_many_tiers");
    EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'donation_music:%'"), "0");

    // A document written by an older program: normalised on the way out.
    ASSERT_TRUE(put_setting_text(*store_, "donation_music:s1",
                                 R"({"unguardedAcknowledged":true,"tiers":[{"id":"a","thresholdVnd":"050","copyrightGuard":false}]})")
                    .ok());
    auto loaded = features::load_music_settings(*store_, "s1");
    ASSERT_TRUE(loaded.ok());
    // Loading does more than tidy the number: for this document the guard comes back on and the
    // acknowledgement off, the reverse of what the text says.
    EXPECT_EQ(loaded->tiers[0].threshold_vnd, "50");
    EXPECT_TRUE(loaded->tiers[0].copyright_guard);
    EXPECT_FALSE(loaded->unguarded_acknowledged);

    // A stored document that fails validation makes the load fail with its error; it is not
    // replaced by the defaults.
    ASSERT_TRUE(put_setting_text(*store_, "donation_music:s1", R"({"skipHotkey":{"binding":"F12"}})").ok());
    EXPECT_EQ(features::load_music_settings(*store_, "s1").error().code(), "music_hotkey_invalid");
    ASSERT_TRUE(put_setting_text(*store_, "donation_music:s1", R"({"volume":"loud"})").ok());
    EXPECT_FALSE(features::load_music_settings(*store_, "s1").ok());
}

}  // namespace
}  // namespace korvanel::store
