#include "support/netns/private_netns.h"

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Before any test can start a thread: threads inherit the namespace of their creator.
  korvanta::testing::enter_private_netns();
  return RUN_ALL_TESTS();
}
