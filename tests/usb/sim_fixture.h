// A simulator per test and the helpers the USB tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rdr/core/handle.h"
#include "rdr/core/result_codes.h"
#include "rdr/open/reader_open.h"
#include "sim/simulator.h"
#include "../support/leak_check_pause.h"


// Closes a reader handle when the test ends, whatever happened.
class OpenReader {
public:
    OpenReader() = default;
    // Takes ownership of h; the destructor closes it only if IsReaderHandle accepts it, so a
    // default-constructed or invalid handle is never passed to RDRClose.
    explicit OpenReader(RdrHandle h) : h_(h) {}
    ~OpenReader()
    {
        if (IsReaderHandle(h_))
            RDRClose(h_);
    }
    // Copying is deleted so that two objects can never both close the same handle.
    OpenReader(const OpenReader&) = delete;
    OpenReader& operator=(const OpenReader&) = delete;
    // Assigning a new handle closes any valid handle held before, which lets a test reopen through
    // the same member.
    OpenReader& operator=(RdrHandle h)
    {
        if (IsReaderHandle(h_))
            RDRClose(h_);
        h_ = h;
        return *this;
    }
    RdrHandle get() const { return h_; }
    // The implicit conversion lets the wrapper be passed straight to any call that takes an
    // RdrHandle.
    operator RdrHandle() const { return h_; }
    bool valid() const { return IsReaderHandle(h_); }

private:
    RdrHandle h_ = RDR_INVALID_HANDLE;
};

class SimTest : public ::testing::Test {
protected:
    // Every IN transfer of the library is whole packets: none may overflow.
    void TearDown() override
    {
        // Runs after every test body and checks every reader plugged during the test, not only the
        // one PlugAndOpen returned.
        for (std::size_t i = 0; i < sim.readerCount(); ++i)
            EXPECT_EQ(sim.reader(i).overflows(), 0u) << "reader " << i << " saw IN transfers overflow";
    }

    // Plugs one reader and opens it; the trace starts empty after the open.
    pvsim::Reader& PlugAndOpen(const pvsim::ReaderConfig& cfg = {})
    {
        pvsim::Reader& reader = sim.plug(cfg);
        // Goes through operator=(RdrHandle), so a handle left open by an earlier PlugAndOpen in
        // the same test is closed first.
        handle = RDROpenUSB();
        // EXPECT rather than ASSERT: the reader is still returned when the open fails, and the
        // error code is printed in hex.
        EXPECT_TRUE(handle.valid()) << "open failed: 0x" << std::hex << RDRGetLastError();
        // Cleared after the open, so the trace holds only the traffic the test itself causes.
        reader.clearTrace();
        return reader;
    }

    // Collects the length of each trace event of the given kind, in trace order.
    static std::vector<std::uint32_t> Lengths(const pvsim::Reader& reader, pvsim::TraceEvent::Kind kind)
    {
        std::vector<std::uint32_t> lengths;
        for (const auto& e : reader.trace())
            if (e.kind == kind)
                lengths.push_back(e.length);
        return lengths;
    }
    static std::vector<std::uint32_t> InLengths(const pvsim::Reader& reader)
    {
        return Lengths(reader, pvsim::TraceEvent::Kind::InTransfer);
    }
    static std::vector<std::uint32_t> OutLengths(const pvsim::Reader& reader)
    {
        return Lengths(reader, pvsim::TraceEvent::Kind::OutTransfer);
    }
    static std::vector<std::uint8_t> RequestCommands(const pvsim::Reader& reader)
    {
        std::vector<std::uint8_t> commands;
        for (const auto& e : reader.trace())
            if (e.kind == pvsim::TraceEvent::Kind::Request)
                commands.push_back(e.command);
        return commands;
    }
    // Builds the whole length vector and returns its size.
    static std::size_t Count(const pvsim::Reader& reader, pvsim::TraceEvent::Kind kind)
    {
        return Lengths(reader, kind).size();
    }

    // Declared before handle, so members are destroyed in reverse order: the handle is closed
    // while the simulator still exists.
    pvsim::Simulator sim;
    OpenReader handle;
};


// Milliseconds that a call took.
template <typename F>
long long MillisecondsOf(F&& f)
{
    // steady_clock cannot jump with wall-clock changes; duration_cast truncates, so a call of 1.9
    // ms counts as 1.
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
