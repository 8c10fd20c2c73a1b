// One TLS stand-in per test with its own CA, and the seam pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "harness/harness.h"

namespace korvanel::net {

class TlsStandInTest : public ::testing::Test {
protected:
    void start(const std::string& cert_host, testing::HttpsStandIn::Handler handler,
               testing::StandInSocketHandler sockets = {}) {
        root_ = std::make_unique<testing::TempRoot>();
        ca_ = std::make_unique<testing::TestCa>(root_->path());
        server_ = std::make_unique<testing::HttpsStandIn>(ca_->issue({cert_host}), std::move(handler), std::move(sockets));
        ::setenv("KORVANEL_TEST_RESOLVE", (host() + ":" + std::to_string(server_->port()) + ":127.0.0.1").c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca_->ca_file().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }
    // The name clients ask for; the seam maps it to the stand-in.
    static std::string host() { return "api.example.test"; }
    std::string base(const char* scheme = "https") const {
        return std::string(scheme) + "://" + host() + ":" + std::to_string(server_->port());
    }

    std::unique_ptr<testing::TempRoot> root_;
    std::unique_ptr<testing::TestCa> ca_;
    std::unique_ptr<testing::HttpsStandIn> server_;
};

}  // namespace korvanel::net
