// The bridge plug-in's C# template and the explosion sound that it carries,
// both compiled into the program from the resources folder, and the fixed
// lines by which a plug-in file is recognised as ours and its version read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanel::throwing_sticker::warudo {

// The first line of every file the program writes into Warudo's folder; a
// file that does not start with these 78 bytes is not the program's.
inline constexpr std::string_view kOwnershipHeader =
    "// Written and owned by Korvanel. Your model and scene files are not modified.";
static_assert(kOwnershipHeader.size() == 78);

inline constexpr std::string_view kTargetVersion = "1.0.8";
inline constexpr std::string_view kVersionPrefix =
    "[PluginType(Id = \"quendril.korvanel.throwing.v1\", Name = \"Korvanel Throwing\", Version = \"";
static_assert(kVersionPrefix.size() == 89);
inline constexpr std::string_view kClassLine = "public class KorvanelBridge : Plugin";
inline constexpr std::string_view kPairingKeyLine = "const string PairingKey =";
inline constexpr std::string_view kPortLine = "const int Port = 19192;";
inline constexpr std::string_view kKeyPlaceholder = "__KORVANEL_PAIRING_KEY__";
inline constexpr std::string_view kSoundPlaceholder = "__KORVANEL_EXPLOSION_WAV__";
inline constexpr std::size_t kExplosionWavBytes = 81'644;

// The template text; empty only in a broken build.
const std::string& plugin_template();
// The explosion sound, a RIFF WAVE file (PCM, mono, 24 kHz, 16 bits).
const std::string& explosion_wav();

}  // namespace korvanel::throwing_sticker::warudo
