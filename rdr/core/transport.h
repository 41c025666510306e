// The seam between the core and a reader's transport.
//
// The core never calls a transport by name: every reader handle carries a
// table of the transport operations the core needs, filled in by the code
// that opened the handle (rdr/usb for USB readers). So the core depends on
// no transport, and a transport may use the core's handles and result codes.
#pragma once

#include "rdr/core/handle.h"

struct ReaderTransport {
    // One request and its reply with one deadline for the whole exchange (the
    // handle's timeout). ohdr->Size is a plain byte count of odata (0..2044);
    // ihdr->Size is the capacity of idata in the reply size encoding on
    // entry and the raw reply header on return. Nonzero on success; 0 with
    // the result code recorded.
    int (*sendReceive)(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata, MessageHeader* ihdr,
                       void* idata);
    // Discards whatever the reader still has queued. Nonzero on success.
    int (*flush)(RdrHandle vhdl);
    // Closes the device connection and opens the same attachment again.
    // Nonzero when it was reopened.
    int (*reconnect)(RdrHandle vhdl);
    // Releases the transport and the handle's record.
    int (*close)(RdrHandle vhdl);
};
