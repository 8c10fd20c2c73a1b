// The document table kit's reader: a word field that takes a retired word as
// its first word.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "core/document_table_json.h"

namespace korvanel::document {
namespace {

struct Look {
    std::string design = "clean";
    std::string title;
};

inline constexpr std::array<std::string_view, 2> kDesigns = {"clean", "bold"};
inline constexpr std::array<Field<Look>, 2> kLook = {{
    {.key = "design", .kind = Kind::word, .member = &Look::design, .code = "look_invalid", .words = kDesigns,
     .unknown_word_is_first = true},
    {.key = "title", .kind = Kind::word, .member = &Look::title, .code = "look_invalid", .words = kDesigns},
}};

Result<Look> read(const char* text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "Look"));
    Look out;
    KV_TRY_STATUS(read_fields<Look>(r, kLook, out, [](const Field<Look>&) { return ok_status(); }));
    return out;
}

TEST(DocumentTableReader, ARetiredWordReadsAsTheFirstWhereTheFieldSaysSo) {
    struct Case {
        const char* text;
        const char* design;
        const char* title;
    } cases[] = {
        {R"({"design":"bold","title":"bold"})", "bold", "bold"},
        {R"({"design":"neon","title":"neon"})", "clean", "neon"},  // the second field keeps it for its check
        {R"({"title":"clean"})", "clean", "clean"},
    };
    for (const auto& c : cases) {
        const auto look = read(c.text);
        ASSERT_TRUE(look.ok()) << c.text;
        EXPECT_EQ(look->design, c.design) << c.text;
        EXPECT_EQ(look->title, c.title) << c.text;
    }
    EXPECT_FALSE(read(R"({"design":7})").ok());  // a wrong type is still refused
}

}  // namespace
}  // namespace korvanel::document
