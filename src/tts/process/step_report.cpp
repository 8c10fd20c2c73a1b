#include "tts/process/step_report.h"

#include <cstdio>

#include "core/time.h"
#include "tts/refusals.h"

namespace korvanel::tts::process {

namespace {

// Read back, a summary keeps its values; its keys come in byte order.
OrderedJson ordered(const Json& v) { return OrderedJson::parse(v.dump()); }

}  // namespace

OrderedJson to_json(const StepReport& r) {
    OrderedJson o = OrderedJson::object();
    o["at"] = r.at;
    o["phase"] = r.phase;
    o["outcome"] = r.outcome;
    o["code"] = r.code;
    o["exitCode"] = r.exit_code ? OrderedJson(*r.exit_code) : OrderedJson(nullptr);
    o["exitHex"] = r.exit_hex ? OrderedJson(*r.exit_hex) : OrderedJson(nullptr);
    o["osError"] = r.os_error ? OrderedJson(*r.os_error) : OrderedJson(nullptr);
    o["elapsedMs"] = r.elapsed_ms;
    o["stdout"] = r.stdout_summary;
    o["stderr"] = r.stderr_summary;
    return o;
}

Result<StepReport> read_step_report(const JsonReader& source) {
    JsonReader r = source;
    StepReport s;
    KV_TRY_STATUS(r.required("at", s.at));
    KV_TRY_STATUS(r.required("phase", s.phase));
    KV_TRY_STATUS(r.required("outcome", s.outcome));
    KV_TRY_STATUS(r.required("code", s.code));
    std::optional<std::int64_t> exit_code, os_error;
    KV_TRY_STATUS(r.optional("exitCode", exit_code));
    KV_TRY_STATUS(r.optional("exitHex", s.exit_hex));
    KV_TRY_STATUS(r.optional("osError", os_error));
    KV_TRY_STATUS(r.required("elapsedMs", s.elapsed_ms));
    Json out, err;
    KV_TRY_STATUS(r.optional("stdout", out));
    KV_TRY_STATUS(r.optional("stderr", err));
    s.stdout_summary = ordered(out);
    s.stderr_summary = ordered(err);
    KV_TRY_STATUS(r.finish());
    auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    if (exit_code && !fits(*exit_code))
        return r.field_error("exitCode", "json_out_of_range", tts::refusals::kExitCodeRange);
    if (os_error && !fits(*os_error))
        return r.field_error("osError", "json_out_of_range", tts::refusals::kOsErrorRange);
    if (exit_code) s.exit_code = static_cast<std::int32_t>(*exit_code);
    if (os_error) s.os_error = static_cast<std::int32_t>(*os_error);
    return s;
}

StepReport begin_step(std::string phase) {
    StepReport r;
    r.at = time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero);
    r.phase = std::move(phase);
    return r;
}

std::string exit_hex(std::int32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<std::uint32_t>(code));
    return buf;
}

}  // namespace korvanel::tts::process
