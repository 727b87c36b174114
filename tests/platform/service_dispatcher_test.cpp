#include "platform/linux/service_dispatcher.h"

#include <gtest/gtest.h>

namespace kvx::platform::os {
namespace {

TEST(StatusMessage, IsOneAssignmentWhateverTheText) {
  EXPECT_EQ(status_message("running"), "STATUS=running");
  // A file name in a failure text must not add assignments of its own.
  EXPECT_EQ(status_message("bad /lib\nREADY=1\r\tx\x7f.so"), "STATUS=bad /lib READY=1  x .so");
  EXPECT_EQ(status_message("kein Modell \xc3\xa4"), "STATUS=kein Modell \xc3\xa4");
}

}  // namespace
}  // namespace kvx::platform::os
