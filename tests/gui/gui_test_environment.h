#pragma once
// One QApplication for every test of a GUI test program (offscreen).

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace qiro::testing {

class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "qiro-gui-test";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QApplication> application_;
};

// Registers the environment once per test program (include from exactly one
// file of the program, which is every GUI test file here).
inline const bool kQtEnvironmentRegistered = (::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment), true);

}  // namespace qiro::testing
