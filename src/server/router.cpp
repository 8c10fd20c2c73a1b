/*
 * Turns a request's path and method into a reply. match_route picks one pattern by path, decodes
 * its parameters, then looks for the method among the routes sharing that pattern; a less specific
 * pattern is not tried for a missing method. answer_before_body decides from the head whether the
 * route is to run, body_limit and streams_body say how the body is taken in, and handle matches
 * again and runs the handler. Raw parameters are views into the path until match_route decodes
 * them into strings of their own.
 */
#include "server/router.h"

#include <exception>

#include "core/log.h"
#include "server/guards.h"
#include "server/handlers.h"

namespace korvanel::server {

namespace {

// Drops one leading slash and keeps empty segments: "/a/b" gives "a" and "b", "/a/" gives "a" and
// "", and "/" gives one empty segment. The result is never empty, and its views point into the
// caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Rank of a pattern segment: lower is more specific.
int segment_rank(std::string_view segment) {
    if (segment.starts_with("{*")) return 2;
    if (segment.starts_with('{')) return 1;
    return 0;
}

// Matches `path` against `pattern`; on success fills the raw parameters and
// the ranks used to pick the most specific pattern.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string_view>>& params, std::vector<int>& ranks) {
    const auto want = split_path(pattern);
    std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
    params.clear();
    ranks.clear();
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string_view seg = want[i];
        ranks.push_back(segment_rank(seg));
        // A catch-all takes the whole remainder, slashes included, and ends the match at once, so
        // it belongs at the end of a pattern. An empty remainder does not match. For "{*file}" the
        // name is substr(2, 4), which is "file".
        if (seg.starts_with("{*")) {
            if (rest.empty()) return false;
            params.emplace_back(std::string(seg.substr(2, seg.size() - 3)), rest);
            return true;
        }
        const auto slash = rest.find('/');
        const std::string_view got = rest.substr(0, slash);
        const bool last = i + 1 == want.size();
        // The pattern and the path must run out together. Against "/a/{b}", the path "/a" has no
        // slash left at the first segment and "/a/b/c" still has one at the last; both fail here.
        if (last != (slash == std::string_view::npos)) return false;
        if (seg.starts_with('{')) {
            if (got.empty()) return false;
            params.emplace_back(std::string(seg.substr(1, seg.size() - 2)), got);
        } else if (seg != got) {
            return false;
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return true;
}

const RouteSpec* best_pattern(std::span<const RouteSpec> routes, std::string_view path,
                              std::vector<std::pair<std::string, std::string_view>>& best_params) {
    // A pattern without parameters that is the path itself is the most
    // specific one there can be; found without splitting every pattern of
    // the table, which every request paid twice.
    best_params.clear();
    for (const auto& route : routes) {
        if (route.path == path && route.path.find('{') == std::string_view::npos) return &route;
    }
    const RouteSpec* best = nullptr;
    std::vector<int> best_ranks;
    std::vector<std::pair<std::string, std::string_view>> params;
    std::vector<int> ranks;
    for (const auto& route : routes) {
        if (best != nullptr && route.path == best->path) continue;
        if (!match_pattern(route.path, path, params, ranks)) continue;
        // Ranks compare from left to right, so the first differing segment decides: for the path
        // "/a/b", the pattern "/a/{x}" has ranks 0,1 and beats "/{y}/b" with 1,0. On equal ranks
        // the earlier route in the table stays.
        if (best == nullptr || ranks < best_ranks) {
            best = &route;
            best_ranks = ranks;
            best_params = params;
        }
    }
    return best;
}

// The answer to a request no route handles: it depends on the path and the
// method alone.
Response answer_unrouted(const RouteMatch& match, const Request& request) {
    switch (match.kind) {
        case RouteMatch::Kind::wrong_method: {
            Response response = text_response(405, "Method Not Allowed");
            response.set_header("allow", match.allow);
            return response;
        }
        case RouteMatch::Kind::bad_path:
            return text_response(400, "Invalid URL: path parameter is not valid percent-encoding");
        default:
            // A mistyped API call must not look like success: unmatched API
            // paths get an error instead of the dashboard page.
            if (request.path.starts_with("/api/")) {
                return api_error_response(api_error(404, "not_found", "Không tìm thấy API này."));
            }
            return serve_web_ui_asset(request.path);
    }
}

}  // namespace

RouteMatch match_route(std::span<const RouteSpec> routes, std::string_view path, std::string_view method) {
    RouteMatch match;
    std::vector<std::pair<std::string, std::string_view>> raw;
    const RouteSpec* pattern = best_pattern(routes, path, raw);
    if (pattern == nullptr) return match;
    for (auto& [name, value] : raw) {
        // Decoding comes after splitting, so an encoded slash stays inside its parameter. A value
        // that fails here gives bad_path before the method is looked at.
        auto decoded = percent_decode(value);
        // A decoded NUL would cut a file name short wherever a parameter
        // reaches the file system, so no route ever sees one.
        if (!decoded || decoded->find('\0') != std::string::npos) {
            match.kind = RouteMatch::Kind::bad_path;
            return match;
        }
        match.params.emplace_back(name, std::move(*decoded));
    }
    const RouteSpec* get = nullptr;
    for (const auto& route : routes) {
        if (route.path != pattern->path) continue;
        if (route.method == method) {
            match.kind = RouteMatch::Kind::routed;
            match.route = &route;
            return match;
        }
        if (route.method == "GET") get = &route;
        // Routes for GET and PUT in that order build "GET,HEAD,PUT". A routed match may leave with
        // part of this list, so allow has meaning for wrong_method alone.
        if (!match.allow.empty()) match.allow += ",";
        match.allow += route.method;
        if (route.method == "GET") match.allow += ",HEAD";
    }
    // Tried after the loop, so a route declared for HEAD itself wins over the GET one.
    if (method == "HEAD" && get != nullptr) {
        match.kind = RouteMatch::Kind::routed;
        match.route = get;
        return match;
    }
    match.kind = RouteMatch::Kind::wrong_method;
    return match;
}

std::size_t RouterImpl::body_limit(std::string_view path) const {
    std::vector<std::pair<std::string, std::string_view>> raw;
    const RouteSpec* pattern = best_pattern(routes, path, raw);
    if (pattern == nullptr) return kDefaultBodyLimit;
    std::size_t limit = pattern->body_limit;
    // The method is not known here, so the largest limit among the path's routes applies: with
    // 1000 for GET and 5000 for PUT, the result is 5000.
    for (const auto& route : routes) {
        if (route.path == pattern->path) limit = std::max(limit, route.body_limit);
    }
    return limit;
}

bool RouterImpl::streams_body(std::string_view path, std::string_view method) const {
    const auto match = match_route(routes, path, method);
    return match.kind == RouteMatch::Kind::routed && match.route->streams_body;
}

void RouterImpl::finish(Response& response, const Request& request) {
    apply_security_headers(response, request.path);
    if (request.method == "HEAD") response.omit_body = true;
}

std::optional<Response> RouterImpl::answer_before_body(const Request& request) const {
    if (auto refused = guard_local_requests(*state, request)) return api_error_response(*refused);
    auto match = match_route(routes, request.path, request.method);
    Response response;
    if (match.kind == RouteMatch::Kind::routed) {
        // The request is const, so the route is set on a copy for the guards; the matched
        // parameters are not put on it.
        Request routed = request;
        routed.route = match.route;
        auto refused = check_route_guards(*state, routed);
        if (!refused) return std::nullopt;
        response = api_error_response(*refused);
    } else {
        response = answer_unrouted(match, request);
    }
    finish(response, request);
    return response;
}

Awaitable<Reply> RouterImpl::handle(Request request) {
    if (auto refused = guard_local_requests(*state, request)) co_return api_error_response(*refused);

    auto match = match_route(routes, request.path, request.method);
    Response response;
    switch (match.kind) {
        case RouteMatch::Kind::routed: {
            request.route = match.route;
            request.params = std::move(match.params);
            // A placeholder: if the handler throws something that is not a std::exception, this
            // empty response is still here afterwards and is replaced by the internal error below.
            Reply reply = Response{};
            bool failed = false;
            try {
                auto handling = match.route->handler(*state, request);
                reply = co_await std::move(handling);
            } catch (const std::exception& e) {
                failed = true;
                reply = internal_error(std::string_view(e.what()));
            } catch (...) {
                failed = true;
            }
            if (failed && std::holds_alternative<Response>(reply)) reply = internal_error("handler failed");
            // An upgrade leaves here without finish, which works on a Response.
            if (auto* upgrade = std::get_if<WebSocketUpgrade>(&reply)) co_return std::move(*upgrade);
            if (auto* error = std::get_if<ApiError>(&reply)) {
                response = api_error_response(*error);
            } else {
                response = std::move(std::get<Response>(reply));
            }
            break;
        }
        default:
            response = answer_unrouted(match, request);
            break;
    }
    finish(response, request);
    co_return response;
}

}  // namespace korvanel::server
