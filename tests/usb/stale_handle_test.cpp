// A closed handle must fail the signature check of every later call. The
// record is freed by then, so this program keeps the one block it watches
// allocated past its delete and looks at what the close left in it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "rdr/core/identity.h"
#include "rdr/core/result_codes.h"
#include "tests/usb/sim_fixture.h"

namespace {

// Atomic: the simulator's worker thread frees its own blocks through the
// same delete while the test sets these.
std::atomic<void*> watched{nullptr};
std::atomic<bool> watchedReleased{false};

void* Allocate(std::size_t n)
{
    return std::malloc(n != 0 ? n : 1);
}

void Release(void* p) noexcept
{
    if (p != nullptr && p == watched) {
        watchedReleased = true;  // kept for the test; it frees the block itself
        return;
    }
    std::free(p);
}

}  // namespace

// The allocation functions of this program, all on malloc, so that a watched
// block can outlive its delete.
void* operator new(std::size_t n)
{
    if (void* p = Allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n);
}
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}

namespace {

class StaleHandle : public SimTest {};

TEST_F(StaleHandle, AClosedHandleFailsTheSignatureCheck)
{
    sim.plug();
    RdrHandle h = RDROpenUSB();
    ASSERT_TRUE(IsReaderHandle(h)) << std::hex << RDRGetLastError();
    watched = h;
    EXPECT_EQ(RDRClose(h), 1);
    ASSERT_TRUE(watchedReleased) << "the close released the record";

    EXPECT_FALSE(IsReaderHandle(h)) << "the signature is still in the released record";
    char serial[31];
    EXPECT_FALSE(RDRSerialString(h, serial, sizeof serial));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_EQ(RDRClose(h), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);

    watched = nullptr;
    std::free(h);
}

}  // namespace
