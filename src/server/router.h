// The router behind server::Router: the matched route table with the shared
// state, and the request pipeline (host guard outside, security headers
// inside, then routing, 405 and the front-end fallback).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/state.h"

namespace korvanel::server {

struct RouteMatch {
    enum class Kind { routed, wrong_method, unrouted, bad_path } kind = Kind::unrouted;
    const RouteSpec* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // for wrong_method: the path's methods, comma-separated
};

// Path first (static segments before parameters), then method; HEAD falls
// back to GET.
RouteMatch match_route(std::span<const RouteSpec> routes, std::string_view path, std::string_view method);

struct RouterImpl {
    std::shared_ptr<ServerState> state;
    std::span<const RouteSpec> routes;

    // The body limit that applies to this request's path.
    std::size_t body_limit(std::string_view path) const;
    // True when the route of this request reads its body itself.
    bool streams_body(std::string_view path, std::string_view method) const;
    // The whole pipeline for one request; never throws.
    Awaitable<Reply> handle(Request request);
    // What the pipeline answers from the request's head alone, before its
    // body is in: a refusal of the host guard or of the route's own guards,
    // or the answer of a path no route handles. None when the route is to
    // run on the body.
    std::optional<Response> answer_before_body(const Request& request) const;
    // Finishes an answer to `request`: security headers, HEAD.
    static void finish(Response& response, const Request& request);
};

}  // namespace korvanel::server

namespace korvanel::server {
// A router over the whole route table with this state (build_router's last step).
Router make_router(std::shared_ptr<ServerState> state);
}  // namespace korvanel::server
