/*
 * Replaces secrets, links, contact data and local paths in text with markers, and finds the secret
 * values in a JSON tree. redact_log_text and redact_text scrub known secrets, repair the UTF-8,
 * cut the length and then run one rule table through apply_all, where each rule works on the
 * output of the one before. The tables are compiled on first use into rule sets that later calls
 * share and just read, while each call makes its own match data. On the JSON side, normalized_key
 * feeds is_sensitive_key, which tells collect_sensitive_values below which names strings count as
 * secret.
 */
#include "redaction/redaction.h"

// Has to stand before the include: pcre2.h uses it to map the plain function names to their 8-bit
// forms.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/fatal.h"
#include "core/json.h"
#include "core/known_secrets.h"
#include "core/text.h"
#include "redaction/redaction_engine.h"

namespace korvanel::redaction {

namespace {

constexpr std::size_t kLogTextCharacters = 2000;
constexpr std::size_t kDiagnosticTextCharacters = 65'536;
// Bounds of one search for the next match: a pathological text ends the
// rule's work instead of the report's.
constexpr std::uint32_t kMatchLimit = 2'000'000;
// PCRE2 ignores the depth limit in JIT code, so it binds just the interpreter; the match limit
// applies to both.
constexpr std::uint32_t kDepthLimit = 2'000;

struct RuleText {
    const char* pattern;
    const char* marker;
    const char* name;  // what a failed compile is called
};

// Order matters: the last rule takes any run of 24 or more word characters, so it follows the
// narrower ones. Run earlier, it would replace a long mailbox name by itself, and the email rule
// would then miss the domain left behind.
constexpr RuleText kLogRules[] = {
    {R"(https?://\S+)", "[url]", "valid URL redaction regex"},
    {R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", "[email]", "valid email redaction regex"},
    {R"((?i)[A-Z]:\\Users\\[^\\\r\n]+(?:\\[^\r\n]*)?)", "[local-path]", "valid path redaction regex"},
    // The Linux forms of a profile path: a user's home folder (its name is
    // the user name) or root's, with the rest of the line.
    {R"((?:/home/[^/\r\n]+|/root(?![A-Za-z0-9_.-]))[^\r\n]*)", "[local-path]", "valid path redaction regex"},
    {R"(\b[A-Za-z0-9_\-]{24,}\b)", "[secret]", "valid secret redaction regex"},
};

// Order matters here as well. In "Authorization: Bearer abc" the credential rule first gives
// "Authorization: [secret]", which the assignment rule then takes whole; the other way round, the
// assignment rule would stop after "Bearer" and leave "abc". In the private key rule, \z takes a
// block without its end line through to the end of the text.
constexpr RuleText kDiagnosticRules[] = {
    {R"((?s)-----BEGIN (?:RSA |EC |DSA |OPENSSH |ENCRYPTED )?PRIVATE KEY-----.*?(?:-----END (?:RSA |EC |DSA |OPENSSH |ENCRYPTED )?PRIVATE KEY-----|\z))",
     "[secret]", "valid private key redaction regex"},
    {R"(\b(?:(?:GOCSPX-|hf_|gh[pousr]_|sntrys_|xox[baprs]-|ya29\.)[A-Za-z0-9_-]{16,}|AKIA[A-Z0-9]{16})\b)", "[secret]",
     "valid vendor token redaction regex"},
    {R"((?i)(?:[a-z][a-z0-9+.-]*:(?:/{2}|\\/\\/)|[a-z][a-z0-9+.-]*%3a%2f%2f|//)[^\s<>"']+)", "[url]",
     "valid URL redaction regex"},
    {R"((?i)\b(?:bearer|basic)\s+[^\s,;"']+)", "[secret]", "valid credential redaction regex"},
    {R"((?i)(?:[a-z0-9_-]*(?:token|secret|password|passwd|api[_-]?key|authorization|credential|cookie)[a-z0-9_-]*|auth|jwt|key)["']?\s*(?:=|:|%3d|%3a)\s*(?:"[^"]*"|'[^']*'|[^\s,;&]+))",
     "[secret]", "valid assignment redaction regex"},
    {R"((?i)(?:[a-z]:[\\/]|\\\\)[^\r\n"'<>|]*|(?:^|[\s("'])(?:/(?:Users|home|tmp|private|var|mnt|media|Volumes|opt|root|usr|run|etc)/|~/)[^\r\n"'<>|]*)",
     "[local-path]", "valid path redaction regex"},
    {R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", "[email]", "valid email redaction regex"},
    {R"(\b(?:eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)?|(?:ghp_|github_pat_|sk-|AIza)[A-Za-z0-9_-]+|[A-Za-z0-9_=-]{48,})\b)",
     "[secret]", "valid token redaction regex"},
};

// PCRE2 objects need their own free functions; as unique_ptr deleters these release them on every
// early return below.
struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

namespace engine {

// `jit` records whether machine code exists for this pattern; apply_rule falls back to the
// interpreter when it does not.
struct Rule {
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    std::string marker;
    bool jit = false;
};

// The context carries the match limits for all rules of the set. Matching does not change it or
// the compiled code, so one set can serve several threads.
struct RuleSet {
    std::vector<Rule> rules;
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
};

namespace {

// Builds a set from constant patterns, so a failure to compile is an error in the table, not in
// the input, and is fatal.
std::unique_ptr<RuleSet> compile(const RuleText* begin, const RuleText* end) {
    auto set = std::make_unique<RuleSet>();
    set->context.reset(pcre2_match_context_create(nullptr));
    if (!set->context) KV_FATAL("redaction match context");
    pcre2_set_match_limit(set->context.get(), kMatchLimit);
    pcre2_set_depth_limit(set->context.get(), kDepthLimit);
    for (const RuleText* r = begin; r != end; ++r) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UTF matches whole characters instead of bytes, which keeps match offsets on
        // character boundaries; PCRE2_UCP makes \b and \s follow Unicode, so an accented letter
        // counts as part of a word.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r->pattern), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        if (code == nullptr) KV_FATAL(r->name);
        // Without JIT support in the library the interpreter runs the same
        // pattern under the same limits.
        const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
        set->rules.push_back({std::unique_ptr<pcre2_code, CodeDeleter>(code), r->marker, jit});
    }
    return set;
}

// Reads the length from the first byte: C3 gives 2, E2 gives 3, F0 gives 4. It relies on valid
// UTF-8 and on being given a lead byte; callers also clamp the result to the bytes left.
std::size_t utf8_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace

// The static is built on the first call, and C++ makes threads that arrive meanwhile wait for it.
const RuleSet& log_rules() {
    static const std::unique_ptr<RuleSet> set = compile(std::begin(kLogRules), std::end(kLogRules));
    return *set;
}

const RuleSet& diagnostic_rules() {
    static const std::unique_ptr<RuleSet> set = compile(std::begin(kDiagnosticRules), std::end(kDiagnosticRules));
    return *set;
}

std::size_t rule_count_for_tests(const RuleSet& set) { return set.rules.size(); }

namespace {

// The interpreter's form: the match limit counts per start position, so a
// run that fails from every position costs the square of its length. Start
// positions are tried one by one instead, under a time budget for the whole
// text; past it the rest of the text becomes the marker.
constexpr auto kInterpreterBudget = std::chrono::milliseconds(250);

// `text` has to be valid UTF-8, because the searches switch off PCRE2's own check. `copied` marks
// how much of the source is already in `out`, and `pos` is the next start to try.
std::string apply_rule_interpreted(const Rule& rule, const RuleSet& set, std::string_view text, pcre2_match_data* data) {
    std::string out;
    out.reserve(text.size());
    const auto deadline = std::chrono::steady_clock::now() + kInterpreterBudget;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t copied = 0;
    std::size_t pos = 0;
    std::size_t tries = 0;
    // Keeps the text up to `pos`, where no match was found to start, and puts one marker in place
    // of the rest.
    auto give_up = [&] {
        out.append(text.substr(copied, pos - copied));
        out += rule.marker;
        return out;
    };
    while (pos <= text.size()) {
        // The clock is read on every 256th try to keep its cost down, so a text that needs fewer
        // tries does not time out.
        if ((++tries & 255) == 0 && std::chrono::steady_clock::now() > deadline) return give_up();
        // Anchored, so one call tests one start position. Passing the whole text with an offset,
        // not a substring, lets \b and lookbehinds see the character before `pos`.
        const int rc = pcre2_match(rule.code.get(), subject, text.size(), pos,
                                   PCRE2_ANCHORED | PCRE2_NO_JIT | PCRE2_NO_UTF_CHECK, data, set.context.get());
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (pos >= text.size()) break;
            pos += std::min(utf8_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
            continue;
        }
        if (rc < 0) return give_up();
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        out.append(text.substr(copied, ov[0] - copied));
        out += rule.marker;
        copied = ov[1];
        // After an empty match one character is copied and stepped over; otherwise the same
        // position would match again without end.
        if (ov[1] == ov[0]) {
            if (ov[1] >= text.size()) break;
            const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(text[ov[1]])), text.size() - ov[1]);
            out.append(text.substr(ov[1], len));
            copied = ov[1] + len;
        }
        pos = copied;
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

}  // namespace

// Every non-overlapping match, left to right, becomes the marker. A search
// that fails other than by finding nothing (a limit) replaces everything from
// where it started: what could not be checked is not kept.
std::string apply_rule(const RuleSet& set, std::size_t index, std::string_view input, bool use_jit) {
    // The index is not checked; it has to be below the size of the set.
    const Rule& rule = set.rules[index];
    // Checked once here, so that no search checks the whole text again.
    std::string valid;
    // Views either the caller's input or the repaired copy in `valid`, which therefore has to
    // outlive the loop.
    std::string_view text = input;
    if (!korvanel::text::is_valid_utf8(input)) {
        valid = korvanel::text::to_utf8_lossy(input);
        text = valid;
    }
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(rule.code.get(), nullptr));
    // Without match data nothing can be checked, so the whole input becomes the marker.
    if (!data) return rule.marker;
    if (!use_jit || !rule.jit) return apply_rule_interpreted(rule, set, text, data.get());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const std::uint32_t options = PCRE2_NO_UTF_CHECK;
    while (from <= text.size()) {
        const int rc = pcre2_match(rule.code.get(), subject, text.size(), from, options, data.get(), set.context.get());
        // This search is not anchored and has scanned to the end, so no match here means none in
        // the rest.
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            out.append(text.substr(copied, from - copied));
            out += rule.marker;
            return out;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        const std::size_t start = ov[0];
        const std::size_t end = ov[1];
        // For the credential rule and "x basic abc y" the match is 2 to 11: "x " is copied, then
        // the marker, and `copied` becomes 11, so the tail after the loop gives "x [secret] y".
        out.append(text.substr(copied, start - copied));
        out += rule.marker;
        copied = end;
        if (end == start) {
            // An empty match: keep the next character and search after it.
            if (end >= text.size()) break;
            const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(text[end])), text.size() - end);
            out.append(text.substr(end, len));
            copied = end + len;
            from = end + len;
        } else {
            from = end;
        }
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

// Returns the quoted value of the first error_code="..." that stands as a word of its own. An
// empty value does not match and gives nullopt.
std::optional<std::string> error_code_of(std::string_view line) {
    static const std::unique_ptr<RuleSet> set = [] {
        static constexpr RuleText kPattern[] = {
            {R"re((?:^|\s)error_code="([^"]+)"(?:\s|$))re", "", "valid error code regex"}};
        return compile(std::begin(kPattern), std::end(kPattern));
    }();
    // The match offsets refer to this repaired copy, not to `line`, so the result has to be cut
    // from it.
    const std::string text = korvanel::text::to_utf8_lossy(line);
    const Rule& rule = set->rules[0];
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(rule.code.get(), nullptr));
    if (!data) return std::nullopt;
    const int rc = pcre2_match(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               data.get(), set->context.get());
    // A match with its group set returns 2; no match and a limit error are negative, so this one
    // test covers them. In `x error_code="E42" y` the group runs from 14 to 17.
    if (rc < 2) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    return text.substr(ov[2], ov[3] - ov[2]);
}

std::string apply_all(const RuleSet& set, std::string text, bool use_jit) {
    for (std::size_t i = 0; i < set.rules.size(); ++i) text = apply_rule(set, i, text, use_jit);
    return text;
}

}  // namespace engine

// Known secrets are scrubbed before the cut, since one lying across the 2,000th character would
// otherwise leave a first half that no longer compares equal. The rules run after it, which bounds
// their work.
std::string redact_log_text(std::string_view text) {
    std::string cut = korvanel::text::truncate_code_points(korvanel::text::to_utf8_lossy(known_secrets::scrub(text)),
                                                           kLogTextCharacters);
    return engine::apply_all(engine::log_rules(), std::move(cut), true);
}

}  // namespace korvanel::redaction

namespace korvanel::redaction {

// Takes the same steps as redact_log_text with the wider diagnostic rules and a longer cut;
// redact_string calls it after replacing its document's own values.
std::string redact_text(std::string_view text) {
    std::string cut = korvanel::text::truncate_code_points(korvanel::text::to_utf8_lossy(known_secrets::scrub(text)),
                                                           kDiagnosticTextCharacters);
    return engine::apply_all(engine::diagnostic_rules(), std::move(cut), true);
}

// Drops everything but ASCII letters and digits, so "Api-Key" and "api_key" both become "apikey".
// Names compared with the result have to be written in that form, or they cannot match.
std::string normalized_key(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

bool is_sensitive_key(std::string_view name) {
    static constexpr std::string_view kContained[] = {"token",      "secret",    "password",   "passwd",
                                                      "authorization", "credential", "cookie", "privatekey",
                                                      "apikey",     "accesskey", "signingkey", "sessionkey",
                                                      "pairingkey"};
    // These count just as the whole name, because as parts they would catch harmless ones: "key"
    // is in "keyboard" and "auth" in "author".
    static constexpr std::string_view kExact[] = {
        "jwt",      "key",       "sig",       "sid",           "dsn",           "auth",
        "oauth",    "bearer",    "cursor",    "headers",       "clientid",      "sessionid",
        "signature", "socketchannel", "authentication", "requestheaders", "responseheaders", "connectionstring"};
    const std::string n = normalized_key(name);
    for (auto part : kContained) {
        if (n.find(part) != std::string::npos) return true;
    }
    for (auto exact : kExact) {
        if (n == exact) return true;
    }
    return false;
}

// `node_budget` is shared by the whole walk, while `depth` bounds a single path. `under_secret`
// passes down, so every string inside a "credentials" object counts, whatever its own name;
// numbers and booleans are not collected.
void collect_sensitive_values(const Json& value, SensitiveValues& values, std::size_t& node_budget, std::size_t depth,
                              bool under_secret) {
    if (depth > 15 || node_budget == 0 || values.values.size() >= SensitiveValues::kMaxValues) return;
    --node_budget;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // Such a string is stored whole and not parsed. A longer one goes on to the parser, where
        // its inner strings can still be collected, as the flag is passed along.
        if (under_secret && !s.empty() && s.size() <= 2048) {
            values.values.insert(s);
            return;
        }
        if (s.size() <= 65'536) {
            auto parsed = parse_json(s);
            // A string like "42" also parses, but a lone scalar has no members to search.
            if (parsed.ok() && (parsed->is_array() || parsed->is_object())) {
                collect_sensitive_values(*parsed, values, node_budget, depth + 1, under_secret);
            }
        }
        return;
    }
    if (value.is_array()) {
        std::size_t n = 0;
        for (const auto& element : value) {
            // redact_json copies at most 128 elements of an array too, so later ones do not reach
            // its output.
            if (n++ >= 128) break;
            collect_sensitive_values(element, values, node_budget, depth + 1, under_secret);
        }
        return;
    }
    if (value.is_object()) {
        std::size_t n = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (n++ >= 128) break;
            collect_sensitive_values(it.value(), values, node_budget, depth + 1,
                                     under_secret || is_sensitive_key(it.key()));
        }
    }
}

}  // namespace korvanel::redaction

// The code unit width is this file's choice for pcre2.h; it ends here, so a
// later file of a unity batch that reads PCRE2 picks its own.
#undef PCRE2_CODE_UNIT_WIDTH
