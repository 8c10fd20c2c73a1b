#include "system/semver.h"
#include "core/text.h"

#include <charconv>

namespace korvanel::system {

namespace {

bool is_ident_char(char c) {
    return text::is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Error invalid(std::string message) { return Error("semver_invalid", std::move(message)); }

Result<std::uint64_t> number(std::string_view s, std::string_view what) {
    if (s.empty()) return invalid("empty string, expected a semver version");
    if (!text::all_ascii_digits(s)) {
        return invalid("unexpected character in " + std::string(what) + " version number");
    }
    if (s.size() > 1 && s[0] == '0') return invalid("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) {
        return invalid("value of " + std::string(what) + " version number exceeds u64::MAX");
    }
    return v;
}

Result<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rules, std::string_view what) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (part.empty()) return invalid("empty identifier segment in " + std::string(what));
        for (char c : part) {
            if (!is_ident_char(c)) return invalid("unexpected character in " + std::string(what));
        }
        if (numeric_rules && part.size() > 1 && text::all_ascii_digits(part) && part[0] == '0') {
            return invalid("invalid leading zero in " + std::string(what) + " identifier");
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

}  // namespace

std::string SemVer::canonical() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return invalid("empty string, expected a semver version");
    std::string_view rest = text;
    std::string_view build_text;
    bool has_build = false;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build_text = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    std::string_view pre_text;
    bool has_pre = false;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_text = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    SemVer v;
    const std::size_t d1 = rest.find('.');
    if (d1 == std::string_view::npos) return invalid("unexpected end of input while parsing minor version number");
    const std::size_t d2 = rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return invalid("unexpected end of input while parsing patch version number");
    KV_TRY(v.major, number(rest.substr(0, d1), "major"));
    KV_TRY(v.minor, number(rest.substr(d1 + 1, d2 - d1 - 1), "minor"));
    KV_TRY(v.patch, number(rest.substr(d2 + 1), "patch"));
    if (has_pre) {
        KV_TRY(v.pre, identifiers(pre_text, true, "pre-release"));
    }
    if (has_build) {
        KV_TRY(v.build, identifiers(build_text, false, "build metadata"));
    }
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = !x.empty() && text::all_ascii_digits(x), yn = !y.empty() && text::all_ascii_digits(y);
        if (xn && yn) {
            // No leading zeros: the longer number is the larger one.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    return a.pre.size() < b.pre.size() ? -1 : a.pre.size() > b.pre.size() ? 1 : 0;
}

bool version_matches_channel(std::string_view channel, std::string_view version) {
    auto parsed = parse_semver(version);
    if (!parsed.ok()) return false;
    if (!parsed->build.empty()) return false;
    if (parsed->canonical() != version) return false;
    if (channel == "stable") return parsed->pre.empty();
    return false;
}

}  // namespace korvanel::system
