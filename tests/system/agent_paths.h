#pragma once
// Where the installed agent keeps its logs inside the container.
namespace kvx::test {

inline constexpr const char* kLogs = "/var/lib/Kestovane/logs/";

}  // namespace kvx::test
