// Platform I/O of a USB reader on libusb: open and close the reader's bulk
// interface, one asynchronous bulk transfer at a time, bounded waits that let
// its completion run, cancel and drain.
//
// Contexts and threads. Every open reader has a libusb context of its own, and
// the layer only ever handles events of that context, from inside the waits
// below. The waits run on the thread that holds the handle's lock (every
// caller is inside the handle's call frame), so a completion runs on the
// thread that issued the transfer, during one of its own waits, and never on
// another thread waiting for another reader. A single process-wide context
// could not promise that: libusb lets whichever thread handles events run the
// callbacks of every transfer of the context.
//
// Every operation that takes a handle first checks that it is a reader handle;
// otherwise it records RDR_ERR_BAD_PARAM and does nothing else. "Recording the
// OS error" means RDRSetError with the errno value that the libusb error or
// transfer status maps to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rdr/core/handle.h"
#include "rdr/usb/receive_buffer.h"

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

inline constexpr int DRAIN_READ_SIZE = 1024;

// The I/O record of a USB reader handle: one per handle, one logical
// transfer in flight at most.
//
// Reads are logical reads of any length (PlatformRead); underneath, every IN
// transfer is a multiple of the IN endpoint's packet size, and the bytes of a
// packet beyond what a read asked for wait in `receive` for the next read
// (see rdr/usb/receive_buffer.h). Writes go out as they are.
struct UsbIo {
    libusb_context* context = nullptr;      // this reader's own event context
    libusb_device_handle* device = nullptr;  // null while closed
    libusb_transfer* transfer = nullptr;    // the handle's one transfer; its user_data is this record
    std::int32_t transferred = 0;           // -1 while a transfer is pending, else bytes moved
    std::uint32_t ioError = 0;              // errno of the last completion, 0 for success
    int completed = 1;                      // set by IoCompletion; the flag libusb's wait watches
    int interfaceNumber = -1;               // the claimed interface
    std::uint8_t inEndpoint = 0;            // bulk IN address, from the descriptors
    std::uint8_t outEndpoint = 0;           // bulk OUT address, from the descriptors
    std::uint16_t inPacketSize = 0;         // wMaxPacketSize of the IN endpoint
    bool inHalted = false;                  // a transfer stalled: clear the halt before the next
    bool outHalted = false;
    bool cancelling = false;                // a cancel was asked: a read takes no further transfer
    ReceiveBuffer receive;                  // packet bytes beyond the last logical read
    unsigned char drainBuffer[DRAIN_READ_SIZE];  // target of the drain's reads
};

// Initialises libusb for the process (a context that stays alive, so that the
// library's device monitor is not restarted with every reader open). The
// hotplug messages libusb queues in it are handled at every reader open and
// close, so that it holds no more than the devices seen since the last one.
// False when libusb cannot be initialised.
bool PlatformInit();

// Issues one bulk OUT (IN) transfer of count bytes from (into) buffer. 1 when
// issued; 0 when it could not be (OS error recorded, nothing pending). The
// buffer must stay valid until the transfer has completed.
//
// A read is a logical read: it completes when it has count bytes or at the
// end of a short packet, whatever the packet size; bytes held from the last
// read's packet come first, and a read that they satisfy is complete at once.
// An endpoint that stalled is cleared (CLEAR_HALT) before the next transfer
// is issued, in either direction.
int PlatformWrite(RdrHandle vhdl, const void* buffer, std::uint32_t count);
int PlatformRead(RdrHandle vhdl, void* buffer, std::uint32_t count);

// PlatformRead for the first read of a reply: it also ends as soon as the
// reply that it begins has arrived, as the reply's 4-byte header announces
// it (padded to 64 bytes). The same bytes as PlatformRead when a short
// packet or the count ends the read first; the difference is a full-speed
// reader, whose replies end with a full packet: there a read longer than
// the reply would wait until it is cancelled.
int PlatformReadMessage(RdrHandle vhdl, void* buffer, std::uint32_t count);

// Waits up to waitMs for the pending transfer, letting its completion run.
// 1 when it has completed (count stored when given; an error of the completion
// recorded), 0 when it is still pending.
int PlatformWriteWait(RdrHandle vhdl, std::int32_t* count, int waitMs);
int PlatformReadWait(RdrHandle vhdl, std::int32_t* count, int waitMs);

// Cancels the pending transfer and waits up to 100 ms for its completion.
// 1 when nothing is pending afterwards. When the cancellation has not completed
// by then, the device connection is given up (closed), because that is the one
// way to be sure the transfer never writes into its buffer later; 0 is returned.
int PlatformWriteCancel(RdrHandle vhdl);
int PlatformReadCancel(RdrHandle vhdl);

// Drains the reader's queued input, bytes held from the last read first:
// 1024-byte reads, 50 ms each, until one brings less than 1024 bytes or
// nothing. 1 when the drain ran, 0 when a drain read could not be issued
// (nothing recorded). `quiet`, when given, tells whether the input was quiet:
// no byte came, and the drain ended on a read that waited in vain (not on one
// that failed: a stall, babble, the reader gone).
int PlatformFlush(RdrHandle vhdl, bool* quiet = nullptr);

// Opens the reader that path names (see rdr/usb/device_path.h), claims its
// bulk interface, takes the endpoints and the IN packet size from its
// descriptors, resets both pipes and drains its input. 1 when open; 0 with
// the OS error recorded. `quiet`, when given, tells whether the drain found
// the input quiet (see PlatformFlush).
int PlatformOpen(const char* path, RdrHandle vhdl, bool* quiet = nullptr);

// Closes the device connection; afterwards device is null.
void PlatformClose(RdrHandle vhdl);

// The completion callback handed to libusb with every transfer.
void IoCompletion(libusb_transfer* transfer);

// errno value for a libusb error code (LIBUSB_ERROR_*), and for a transfer
// status (LIBUSB_TRANSFER_*; 0 for a completed transfer).
std::uint32_t ErrnoFromLibusbError(int error);
std::uint32_t ErrnoFromTransferStatus(int status);
