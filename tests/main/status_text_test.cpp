/*
 * Tests that safe_mode_status_text puts a fixed safe-mode and integrity-failure prefix before the
 * cause text, which it keeps unchanged.
 */
#include "main/status_text.h"

#include <gtest/gtest.h>

namespace kvx::main_cmd {
namespace {

TEST(SafeModeStatusText, NamesSafeModeAndItsCause) {
  EXPECT_EQ(safe_mode_status_text("/usr/lib/kestovane/onnxruntime/libonnxruntime.so: signature not valid (0x80096010)"),
            "running without the local model (safe mode): integrity check failed: "
            "/usr/lib/kestovane/onnxruntime/libonnxruntime.so: signature not valid (0x80096010)");
}

}  // namespace
}  // namespace kvx::main_cmd
