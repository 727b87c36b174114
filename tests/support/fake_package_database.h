#pragma once
// A package database with a scripted answer to every hold question; it records the names asked.
#include <string>
#include <vector>

#include "platform/package_database.h"

namespace kvx::test {

class FakePackageDatabase final : public platform::PackageDatabase {
 public:
  Result<bool> is_held(std::string_view package) override {
    asked.emplace_back(package);
    return answer;
  }

  Result<bool> answer = false;
  std::vector<std::string> asked;
};

}  // namespace kvx::test
