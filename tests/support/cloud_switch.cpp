/*
 * Keeps one process-wide atomic, initially -1, that setCloudSwitch swaps and the C-linkage
 * override function reads.
 */
#include "support/cloud_switch.h"

#include <atomic>

namespace {
std::atomic<int> cloudSwitch{-1};
}  // namespace

extern "C" int tarvio_cloud_enabled_test_override() { return cloudSwitch.load(); }

namespace tarvio::test {

int setCloudSwitch(int value) { return cloudSwitch.exchange(value); }

}  // namespace tarvio::test
