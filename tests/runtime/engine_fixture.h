// A fresh database with one session in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "store/store.h"

namespace korvanel::runtime::testing {

// A fatal failure in SetUp makes gtest skip the test body, so tests may use store_ and session_
// unchecked; TearDown still runs.
class EngineStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep tests running at the same time out of each other's
        // folder.
        dir_ = std::filesystem::temp_directory_path() / ("korvanel-engine-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        auto opened = store::open(dir_ / "korvanel.sqlite");
        ASSERT_TRUE(opened.ok()) << opened.error().full_text();
        store_ = *opened;
        auto session = store::ensure_session(*store_, "Test");
        ASSERT_TRUE(session.ok()) << session.error().full_text();
        session_ = *session;
    }
    void TearDown() override {
        // The fixture gives up its store before the folder goes, and the error_code overload keeps
        // a failed removal from throwing.
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
    std::shared_ptr<store::Store> store_;
    std::string session_;
};

}  // namespace korvanel::runtime::testing
