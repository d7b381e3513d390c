#pragma once
// The cloud switch of a test program. AIServiceRouter::cloudEnabled() asks this program's
// definition of tarvio_cloud_enabled_test_override (the shipped program has none, so it keeps the
// embedded flag, which is off). A test turns the cloud on for its own scope.
namespace tarvio::test {

// -1: the embedded flag (the default); 0: off; 1: on. Returns the value it replaced.
int setCloudSwitch(int value);

// Nested scopes restore what the outer one set.
class ScopedCloud {
 public:
  explicit ScopedCloud(bool on = true) : previous_(setCloudSwitch(on ? 1 : 0)) {}
  ~ScopedCloud() { setCloudSwitch(previous_); }
  ScopedCloud(const ScopedCloud&) = delete;
  ScopedCloud& operator=(const ScopedCloud&) = delete;

 private:
  int previous_;
};

}  // namespace tarvio::test
