#pragma once

// A catalogue store of one test's own: "qn.db" in a fresh temporary folder (the current directory
// while the test runs), documents sealed with a fixed test key, filled with the rows the test
// gives. The folder goes with the object.

#include <gtest/gtest.h>

#include <memory>

#include "catalogue/database.h"
#include "engine/test_support.h"
#include "provider/qcrypto.h"

namespace quillnet::tunnel::testing {

class TestStore {
 public:
  // Call from SetUp inside ASSERT_NO_FATAL_FAILURE: a store that cannot be opened or filled
  // fails the test.
  void fill(const catalogue::rUpdtServerList& list) {
    auto store = catalogue::Database::NewDatabase(codec_, (dir_.path() / "qn.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    auto updated = store_->Update(list);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
  }

  catalogue::Database& operator*() { return *store_; }
  catalogue::Database* operator->() { return store_.get(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  engine::testing::TempDir dir_;
  provider::QCrypto codec_{std::string(12, 'n'), std::string(16, 'k')};
  std::unique_ptr<catalogue::Database> store_;
};

}  // namespace quillnet::tunnel::testing
