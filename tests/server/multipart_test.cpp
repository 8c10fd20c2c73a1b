// The multipart/form-data reader on bodies as browsers and curl send them,
// and on the ways a body can be broken.
#include <gtest/gtest.h>

#include "server/multipart.h"

namespace korvanel::server::multipart {
namespace {

using namespace std::string_literals;

// The request carries this one header and nothing else, so the answer of boundary_of depends on
// the Content-Type value alone.
Request with_type(std::string type) {
    Request r;
    r.headers.push_back({"Content-Type", std::move(type)});
    return r;
}

// The type and the parameter name match in any letter case, while the boundary value keeps its
// own, with the surrounding quotes taken off. A missing or empty boundary, or one that ends in a
// space, gives nullopt just as a different media type does.
TEST(Multipart, BoundaryComesFromAFormDataTypeOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"multipart/form-data; boundary=abc123", "abc123"},
        {"Multipart/Form-Data; BOUNDARY=\"a b'c\"", "a b'c"},
        {"multipart/form-data;boundary=----WebKitFormBoundaryx7", "----WebKitFormBoundaryx7"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
    };
    for (const auto& [type, want] : cases) EXPECT_EQ(boundary_of(with_type(type)), want) << type;
    // The multipart standard allows a boundary of at most 70 characters, so 71 is the shortest one
    // that is too long.
    EXPECT_EQ(boundary_of(with_type("multipart/form-data; boundary=" + std::string(71, 'x'))), std::nullopt);
    EXPECT_EQ(boundary_of(Request{}), std::nullopt);
}

TEST(Multipart, PartsKeepTheirNamesFilesAndBytes) {
    // The s suffix matters: the file part holds a NUL byte, and a plain literal turned into a
    // string would end there. That part also holds a bare CRLF and "--X", the start of a
    // delimiter, neither of which may end the data.
    const std::string body =
        "preamble\r\n--XY\r\n"
        "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
        "Chu\xC3\xB4ng\r\n--XY\r\n"
        "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n"
        "RI\r\nFF\0--X\r\n--XY--\r\nepilogue"s;
    auto parts = read_parts(std::string_view(body.data(), body.size()), "XY");
    ASSERT_TRUE(parts.ok()) << parts.error().full_text();
    // Text before the first delimiter and after the closing one is skipped and does not count as a
    // part.
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "name");
    EXPECT_EQ(text_value((*parts)[0]).value(), "Chu\xC3\xB4ng");
    // A backslash before a quote is an escape and is dropped. The next test shows that other
    // backslashes stay.
    EXPECT_EQ((*parts)[1].file_name, "a \"b\".wav");
    EXPECT_EQ((*parts)[1].content_type, "audio/wav");
    // The length is given because of the NUL: RI, CR, LF, FF, NUL and --X make 10 bytes. The CRLF
    // before the delimiter belongs to the delimiter, not to the data.
    EXPECT_EQ((*parts)[1].data, std::string("RI\r\nFF\0--X", 10));
}

TEST(Multipart, FileNamesAreReadAsBrowsersWriteThem) {
    // Browsers percent-encode a quote, CR and LF in a file name and send
    // everything else, backslashes included, as it is.
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\Users\streamer\Pictures\logo.png)", R"(C:\Users\streamer\Pictures\logo.png)"},
        {R"(say %22hi%22.png)", R"(say "hi".png)"},
        {R"(two%0d%0Alines.png)", "two\r\nlines.png"},
        {R"(100%25 %2 %.png)", R"(100%25 %2 %.png)"},
        {R"(\\nas\share\logo.png)", R"(\\nas\share\logo.png)"},
    };
    // Just %22, %0D and %0A are decoded, with hex digits in either case. Other percent signs stay
    // as sent, so "100%25 %2 %.png" comes back unchanged, and so does the double backslash that
    // opens a network path.
    for (const auto& [sent, want] : cases) {
        const std::string body = "--XY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + sent +
                                 "\"\r\n\r\nbytes\r\n--XY--\r\n";
        auto parts = read_parts(body, "XY");
        ASSERT_TRUE(parts.ok()) << sent;
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ((*parts)[0].file_name, want) << sent;
    }
}

TEST(Multipart, BrokenBodiesAreRefused) {
    // In order: nothing at all, no closing delimiter, a part without headers, a disposition other
    // than form-data, no blank line before the value, and extra text straight after the boundary.
    for (const char* body : {"", "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                             "--XY\r\n\r\nvalue\r\n--XY--", "--XY\r\nContent-Disposition: inline\r\n\r\nv\r\n--XY--",
                             "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\nvalue\r\n--XY--",
                             "--XYjunk\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XY--"}) {
        EXPECT_FALSE(read_parts(body, "XY").ok()) << body;
    }
    // A closing delimiter on its own is a valid form with no parts, unlike the empty body above,
    // which is an error.
    auto empty = read_parts("--XY--\r\n", "XY");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(Multipart, TextFieldsAreDecodedFromTheirCharset) {
    struct Case {
        const char* type;
        std::string bytes;
        // nullopt means that text_value must fail instead of returning damaged text.
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {nullptr, "Chu\xC3\xB4ng", "Chu\xC3\xB4ng"},
        {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"text/plain; charset=windows-1258", "Chu\xF4ng", "Chu\xC3\xB4ng"},
        {"text/plain; charset=utf-8", "bad \xC3", std::nullopt},
        {"text/plain; charset=no-such-charset", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        Part part;
        part.name = "name";
        // A null type leaves content_type as a new Part has it, and the bytes are then read as
        // UTF-8. The failing UTF-8 row ends in C3, the first byte of a two-byte sequence whose
        // second byte is missing.
        if (c.type) part.content_type = c.type;
        part.data = c.bytes;
        auto got = text_value(part);
        if (c.want) {
            ASSERT_TRUE(got.ok()) << (c.type ? c.type : "none");
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got.ok()) << (c.type ? c.type : "none");
        }
    }
}

TEST(Multipart, AFormArrivingInPiecesGivesItsFirstPartWhenItsBytesAreIn) {
    const std::string body = "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.obj\"\r\n\r\n"
                             "v 0 0 0\r\n--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nlater\r\n--b--\r\n";
    FormReader reader("b");
    Part part;
    // One past the blank line that closes the first part's headers, which is the shortest prefix
    // that holds the whole head.
    const auto head_end = body.find("\r\n\r\n") + 4;
    // Every prefix before the blank line asks for more; then the head is there.
    for (std::size_t n = 0; n < head_end; n += 7) {
        // The reader gets the buffer from its start each time, grown by 7 bytes, and not just the
        // new bytes. The false says that more input may follow, so an incomplete head is no error
        // yet.
        auto step = reader.next_head(std::string_view(body).substr(0, n), false, part);
        ASSERT_TRUE(step.ok()) << n;
        EXPECT_EQ(*step, FormReader::Step::more) << n;
    }
    ASSERT_EQ(*reader.next_head(std::string_view(body).substr(0, head_end), false, part), FormReader::Step::ready);
    EXPECT_EQ(part.name, "file");
    EXPECT_EQ(part.file_name, "a.obj");
    std::string_view data;
    // The delimiter cut by a read is found once the rest of it comes.
    const auto delimiter = body.find("\r\n--b", head_end);
    // This prefix ends in CR, LF and one dash. The data is complete by then, but the reader cannot
    // tell a delimiter from content yet and has to ask for more.
    EXPECT_EQ(*reader.part_data(std::string_view(body).substr(0, delimiter + 3), false, data), FormReader::Step::more);
    ASSERT_EQ(*reader.part_data(body, true, data), FormReader::Step::ready);
    EXPECT_EQ(data, "v 0 0 0");

    FormReader empty("b");
    EXPECT_EQ(*empty.next_head("--b--\r\n", true, part), FormReader::Step::end);
    FormReader cut("b");
    // With true the input is complete, so a cut head that would otherwise ask for more becomes an
    // error. The same goes for input without a delimiter below.
    EXPECT_FALSE(cut.next_head("--b\r\nContent-Disposition: form-data", true, part).ok());
    FormReader none("b");
    EXPECT_FALSE(none.next_head("no delimiter at all", true, part).ok());
}

}  // namespace
}  // namespace korvanel::server::multipart
