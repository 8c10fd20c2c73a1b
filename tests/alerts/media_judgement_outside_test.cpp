// Every file that enters by a folder meets one judgement, read through the
// real program: the media library's page, the media and font routes and the
// configuration export tell one story of each odd file a streamer's folders
// hold, an upload damaged on disk is judged again, and the shipped starter
// chime is checked whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "configuration_package/configuration_package.h"
#include "core/ids.h"
#include "core/json.h"
#include "harness/eventually.h"
#include "harness/font_files.h"
#include "harness/program_start_up.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "media_fixtures.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "mật khẩu dài";

// The answer whole: its status, body and headers (`header` takes the
// lower-case name).
struct Answer : net::HttpResponse {
    Json json() const { return Json::parse(body, nullptr, false); }
};

class MediaJudgementFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = RunningProgram::start({.args = {"--console"}, .root = root_.path()});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }

    Answer call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                std::string type = "application/json") {
        auto r = dashboard_request(*app_, method, path, std::move(body), 120s, std::move(type));
        EXPECT_TRUE(r.ok()) << method << " " << path;
        if (!r.ok()) return {};
        return {std::move(*r)};
    }

    Answer upload(const std::string& name, const std::string& kind, const std::string& bytes) {
        const std::string b = "------------------------korvanel7d5";
        std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n--" +
                           b + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\n" + kind + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           bytes + "\r\n--" + b + "--\r\n";
        return call("POST", "/api/alerts/media", body, "multipart/form-data; boundary=" + b);
    }

    Answer export_package() { return call("POST", "/api/configuration/export", Json{{"password", kPassword}}.dump()); }

    // What the export left out, by the file as the library shows it: the
    // answer names its report, whose whole list has a route of its own.
    std::map<std::string, std::string> left_out(const Answer& exported) {
        std::map<std::string, std::string> out;
        const auto id = exported.header("x-korvanel-export-id");
        EXPECT_TRUE(id.has_value());
        if (!id) return out;
        const Answer listed = call("GET", "/api/configuration/export/left-out/" + *id);
        EXPECT_EQ(listed.status, 200) << listed.body;
        if (listed.status != 200) return out;
        const Json list = listed.json();  // kept: the loop reads inside it
        for (const auto& f : list["leftOut"]) out[f["path"]] = f["code"];
        return out;
    }

    void put(const fs::path& relative, const std::string& bytes) const { root_.write(relative, bytes); }

    TempRoot root_{"korvanel-media-judgement"};
    std::unique_ptr<RunningProgram> app_;
};

// Odd files of every folder, each with the one reason the program gives
// for it (or none: usable), and the files every folder passes over.
TEST_F(MediaJudgementFromOutside, EveryOddFolderFileTellsOneStoryInTheLibraryTheRoutesAndTheExport) {
    const fs::path stickers = root_.path() / "media" / "stickers";
    const fs::path sounds = root_.path() / "media" / "sounds";
    const fs::path outside = root_.path() / "elsewhere";
    const std::string png =
        media::made_by_ffmpeg(root_.path() / "made.png", "-f lavfi -i testsrc=s=48x32", "-frames:v 1");
    const std::string jpeg =
        media::made_by_ffmpeg(root_.path() / "made.jpg", "-f lavfi -i testsrc=s=48x32", "-frames:v 1");
    const std::string mp3 =
        media::made_by_ffmpeg(root_.path() / "made.mp3", "-f lavfi -i sine=duration=1", "-c:a libmp3lame");
    const std::string wav = media::made_by_ffmpeg(root_.path() / "made.wav", "-f lavfi -i sine=duration=1");
    const std::string long_wav = media::made_by_ffmpeg(root_.path() / "long.wav", "-f lavfi -i sine=duration=11");
    ASSERT_FALSE(png.empty() || jpeg.empty() || mp3.empty() || wav.empty() || long_wav.empty());
    put(outside.filename() / "good.png", png);
    fs::create_directories(stickers);
    fs::create_directories(sounds);
    fs::create_directories(root_.path() / "fonts");

    const std::map<std::string, std::string> expected_stickers = {
        {"good.png", ""},
        {"photo.JPEG", ""},
        {"Twin.png", ""},
        {"twin.png", "file_name_duplicate"},
        {"wave.png", "media_type"},
        {"noext", "media_extension"},
        {"named.gif", "media_extension"},
        {"empty.png", "media_size"},
        {"big.png", "media_size"},
        {"cut.png", "picture_damaged"},
        {"huge.png", "picture_too_large"},
        {"passwd.png", "file_linked"},
        {"elsewhere.png", "file_linked"},
        {"dangling.png", "file_linked"},
        {"folder-link", "file_linked"},
        {"\xEF\xBF\xBD\xEF\xBF\xBD.png", "file_name_encoding"},
        {"CON.png", "file_name_unsafe"},
        {"what?.png", "file_name_unsafe"},
        {"pipe.png", "file_unreadable"},
    };
    put("media/stickers/good.png", png);
    put("media/stickers/photo.JPEG", jpeg);
    put("media/stickers/Twin.png", png);
    put("media/stickers/twin.png", png);
    put("media/stickers/wave.png", wav);
    put("media/stickers/noext", png);
    put("media/stickers/named.gif", png);
    put("media/stickers/empty.png", "");
    {
        std::ofstream(stickers / "big.png", std::ios::binary) << png;
        fs::resize_file(stickers / "big.png", 70ull * 1024 * 1024);  // 70 MB, most of it a hole
    }
    put("media/stickers/cut.png", media::cut(png));
    put("media/stickers/huge.png", media::png_header_only(20'000, 20'000));
    fs::create_symlink("/etc/passwd", stickers / "passwd.png");
    fs::create_symlink(outside / "good.png", stickers / "elsewhere.png");
    fs::create_symlink(outside / "gone.png", stickers / "dangling.png");
    fs::create_directory_symlink(outside, stickers / "folder-link");
    put(fs::path("media/stickers") / std::string("\xFF\xFE.png"), png);
    put("media/stickers/CON.png", png);
    put("media/stickers/what?.png", png);
    ASSERT_EQ(::mkfifo((stickers / "pipe.png").c_str(), 0644), 0);
    // Passed over by every reader alike.
    put("media/stickers/.DS_Store", "finder");
    put("media/stickers/Thumbs.db", "explorer");
    put("media/stickers/sub/inner.png", png);

    const std::map<std::string, std::string> expected_sounds = {
        {"tone.mp3", ""},
        {"tone.wav", ""},
        {"beep.wave", "media_extension"},
        {"picture.mp3", ""},  // filled in below: whatever the sound check says of a picture
        {"cut.mp3", "sound_damaged"},
        {"long.wav", "sound_too_long"},
        {"desk-link.wav", "file_linked"},
    };
    put("media/sounds/tone.mp3", mp3);
    put("media/sounds/tone.wav", wav);
    put("media/sounds/beep.wave", wav);
    put("media/sounds/picture.mp3", png);
    put("media/sounds/cut.mp3", media::cut(mp3));
    put("media/sounds/long.wav", long_wav);
    fs::create_symlink(root_.path() / "made.wav", sounds / "desk-link.wav");
    put("media/sounds/desktop.ini", "[.ShellClassInfo]");
    // A file in the uploads' folder that no upload names.
    put("media/alerts/stray.png", png);

    const std::string dejavu = read_font(kDejaVuSans);
    const std::map<std::string, std::string> expected_fonts = {
        {"DejaVuSans.ttf", ""},        {"Glyphs-Random.ttf", "font_damaged"},      {"Cut-Bold.ttf", "font_damaged"},
        {"Linked.ttf", "file_linked"}, {"\xEF\xBF\xBD.ttf", "file_name_encoding"}, {"Big.ttf", "font_size"},
    };
    std::uint32_t seed = 7;
    put("fonts/DejaVuSans.ttf", dejavu);
    put("fonts/Glyphs-Random.ttf", with_table_replaced(dejavu, "glyf", [&seed](std::size_t) {
            return static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        }));
    put("fonts/Cut-Bold.ttf", media::cut(dejavu, 0.6));
    fs::create_symlink(root_.path() / "fonts" / "DejaVuSans.ttf", root_.path() / "fonts" / "Linked.ttf");
    put(fs::path("fonts") / std::string("\xFF.ttf"), dejavu);
    put("fonts/Big.ttf", dejavu);
    fs::resize_file(root_.path() / "fonts" / "Big.ttf", 60ull * 1024 * 1024);  // a face with 60 MB of padding
    put("fonts/readme.txt", "not a font: passed over");

    const Answer refreshed = call("POST", "/api/alerts/media/refresh");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const Json library = call("GET", "/api/alerts/media").json();
    std::map<std::string, std::string> listed;  // name -> reason code, "" when usable
    std::map<std::string, std::string> ids;
    for (const auto& a : library["assets"]) {
        listed[a["name"]] = "";
        ids[a["name"]] = a["id"];
    }
    for (const auto& u : library["unusable"]) {
        EXPECT_FALSE(listed.contains(u["name"])) << u["name"] << " is listed twice";
        listed[u["name"]] = u["reason"]["code"];
        ids[u["name"]] = u["id"];
        EXPECT_FALSE(u["reason"]["message"].get<std::string>().empty()) << u["name"];
    }
    std::map<std::string, std::string> expected_library = expected_stickers;
    for (const auto& [name, code] : expected_sounds) expected_library[name] = code;
    ASSERT_TRUE(listed.contains("picture.mp3")) << library.dump();
    EXPECT_NE(listed["picture.mp3"], "") << "a picture named as a sound is no sound";
    expected_library["picture.mp3"] = listed["picture.mp3"];
    expected_library["stray.png"] = "media_unlisted";
    EXPECT_EQ(listed, expected_library) << library.dump();

    // The media route serves what the library offers, and nothing it refuses.
    for (const auto& [name, code] : listed) {
        const long status = call("GET", "/api/alerts/media/" + ids[name]).status;
        EXPECT_EQ(status, code.empty() ? 200 : 404) << name << " " << code;
    }

    // The font index offers the one whole face, and the browser gets it.
    ASSERT_TRUE(eventually([&] { return call("GET", "/api/fonts").json()["rejectedFiles"] == 5; }, 20s))
        << call("GET", "/api/fonts").body;
    const Json fonts = call("GET", "/api/fonts").json();
    ASSERT_EQ(fonts["fonts"].size(), 1u) << fonts.dump();
    EXPECT_EQ(fonts["fonts"][0]["family"], "DejaVuSans");
    EXPECT_EQ(call("GET", fonts["fonts"][0]["faces"][0]["url"]).body, dejavu);

    // The export agrees file by file: what the library offers is packed,
    // what it refuses is left out under the same name and reason, and none
    // of it stops the export.
    const Answer exported = export_package();
    ASSERT_EQ(exported.status, 200) << exported.body;
    std::map<std::string, std::string> expected_left_out;
    for (const auto& [name, code] : expected_library) {
        if (!code.empty()) expected_left_out[name] = code;
    }
    for (const auto& [name, code] : expected_fonts) {
        if (!code.empty()) expected_left_out[name] = code;
    }
    EXPECT_EQ(left_out(exported), expected_left_out);
    auto package = configuration_package::read_package(exported.body, kPassword);
    ASSERT_TRUE(package.ok()) << package.error().full_text();
    std::set<std::string> packed;
    for (const auto& [path, bytes] : package->assets) packed.insert(path);
    EXPECT_EQ(packed, (std::set<std::string>{"fonts/DejaVuSans.ttf", "sounds/tone.mp3", "sounds/tone.wav",
                                             "stickers/Twin.png", "stickers/good.png", "stickers/photo.JPEG"}));
}

// An upload damaged on disk after it was taken is judged again: the library
// lists it unusable under its own name, the media route and the settings
// save refuse it with the reason, and the export names it as the library
// does.
TEST_F(MediaJudgementFromOutside, AnUploadDamagedOnDiskIsJudgedAgainAndNamedAsTheLibraryNamesIt) {
    const std::string png =
        media::made_by_ffmpeg(root_.path() / "made.png", "-f lavfi -i testsrc=s=48x32", "-frames:v 1");
    ASSERT_FALSE(png.empty());
    const Answer uploaded = upload("logo", "image", png);
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const std::string id = uploaded.json()["id"];
    const std::string settings =
        R"({"enabled":true,"gank":{"variants":{"donation":{"mediaAssetId":")" + id + R"("}}}})";
    const Answer first = call("PUT", "/api/settings/alerts", settings);
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(call("GET", "/api/alerts/media/" + id).status, 200);

    put(fs::path("media/alerts") / uploaded.json()["fileName"].get<std::string>(), media::cut(png));
    // Judged at once where it is used, before any watch has seen the change,
    // and every refusal names it as the library does, with the reason's code.
    const Answer saved = call("PUT", "/api/settings/alerts", settings);
    EXPECT_EQ(saved.status, 400) << saved.body;
    EXPECT_EQ(saved.json()["file"], "logo");
    EXPECT_EQ(saved.json()["check"], "picture_damaged");
    const Json unusable = call("GET", "/api/alerts/media").json()["unusable"];
    ASSERT_TRUE(unusable.is_array() && unusable.size() == 1) << unusable.dump();
    EXPECT_EQ(unusable[0]["id"], id);
    EXPECT_EQ(unusable[0]["name"], "logo");
    EXPECT_EQ(unusable[0]["source"], "upload");
    EXPECT_EQ(unusable[0]["reason"]["code"], "picture_damaged");
    const std::string sentence = unusable[0]["reason"]["message"];
    EXPECT_EQ(saved.json()["message"], sentence);
    const Answer served = call("GET", "/api/alerts/media/" + id);
    EXPECT_EQ(served.status, 404);
    EXPECT_EQ(served.json()["message"], sentence);
    EXPECT_EQ(served.json()["file"], "logo");
    EXPECT_EQ(served.json()["check"], "picture_damaged");
    const Answer exported = export_package();
    EXPECT_EQ(exported.status, 400);
    EXPECT_EQ(exported.json()["error"], "configuration_media_unusable") << exported.body;
    EXPECT_EQ(exported.json()["message"], "logo: " + sentence);

    // Gone from its folder, it is named too, once the folder watch saw it go.
    fs::remove(root_.path() / "media" / "alerts" / uploaded.json()["fileName"].get<std::string>());
    ASSERT_TRUE(eventually(
        [&] {
            const Json now = call("GET", "/api/alerts/media").json()["unusable"];
            return now.is_array() && now.size() == 1 && now[0]["reason"]["code"] == "media_missing";
        },
        20s));
    const Answer missing = export_package();
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.json()["message"].get<std::string>().rfind("logo: ", 0), 0u) << missing.body;
}

// The starter chime of the program's folder is decoded whole before it is
// served, as every other sound is: a good header over noise is refused.
TEST_F(MediaJudgementFromOutside, TheStarterChimeIsCheckedWhole) {
    const std::string wav = media::made_by_ffmpeg(root_.path() / "made.wav", "-f lavfi -i sine=duration=1");
    ASSERT_GT(wav.size(), 60u);
    std::string noise;
    std::uint32_t seed = 99;
    for (int i = 0; i < 200; ++i) noise.push_back(static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16));
    put("assets/alert-sounds/hyena-laughing.wav", wav.substr(0, 60) + noise);
    const Answer refused = call("GET", "/alert-sounds/hyena-laughing.wav");
    EXPECT_EQ(refused.status, 404) << refused.body.size();
    EXPECT_EQ(refused.json()["message"], "Media không hợp lệ.");
    put("assets/alert-sounds/hyena-laughing.wav", wav);
    const Answer whole = call("GET", "/alert-sounds/hyena-laughing.wav");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, wav);
}

}  // namespace
}  // namespace korvanel::testing
