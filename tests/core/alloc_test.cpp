// The library's allocation: resizing keeps the caller's data and size 0
// frees, neither recording a result code.
#include <gtest/gtest.h>

#include <cstring>

#include "rdr/core/alloc.h"
#include "rdr/core/handle.h"

namespace {

TEST(Alloc, ResizesKeepingTheDataAndSizeZeroFreesWithoutRecording)
{
    RDRSetError(0x1234, nullptr);
    auto* block = static_cast<char*>(RDRAlloc(nullptr, 100, nullptr));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "reader", 7);
    block = static_cast<char*>(RDRAlloc(block, 200, nullptr));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "reader");
    EXPECT_EQ(RDRAlloc(block, 0, nullptr), nullptr);
    EXPECT_EQ(RDRGetLastError(), 0x1234u);
}

}  // namespace
