#pragma once
// A release whose unpack fails on a full file system, offered for ten minutes to an agent in a
// container of its own, booted beside the main sequence: the administrator restarts the service
// three times and runs apt-get meanwhile. The failing release is downloaded and run once, and
// apt-get never meets the agent's lock.
//
// The ten minutes may pass faster than the wall clock: the agent reads the time only in its record
// of the attempt, which is aged before each restart by what the wall clock has not passed. Nothing
// else of the agent's runs on a timer between a few seconds and six hours.
#include <chrono>
#include <filesystem>
#include <thread>

namespace kvx::test {

class FullDiskSoak {
 public:
  // `root` and `archives` as for the main container (this one links the archives into a folder of
  // its own beside them); `installed` the package installed first, the release made from it;
  // `wall` how long the ten minutes take, at most ten minutes.
  FullDiskSoak(std::filesystem::path root, std::filesystem::path archives, std::filesystem::path installed,
               std::chrono::seconds wall);
  // Waits for the soak's end. Its failures are the test's.
  ~FullDiskSoak();
  FullDiskSoak(const FullDiskSoak&) = delete;
  FullDiskSoak& operator=(const FullDiskSoak&) = delete;

 private:
  void run();

  std::filesystem::path root_, archives_, installed_;
  std::chrono::seconds wall_;
  std::jthread thread_;
};

}  // namespace kvx::test
