/*
 * Passes one request and its reply to the exchange operation in the handle's transport table,
 * inside the handle's call frame.
 */
#include "rdr/core/handle.h"
#include "rdr/core/result_codes.h"
#include "rdr/core/transport.h"

int RDRSendReceive(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata,
                   MessageHeader* ihdr, void* idata)
{
    // A handle that cannot be entered returns 0 without leaving a frame.
    if (!FrameEnter(vhdl))
        return 0;
    const ReaderTransport* transport = Head(vhdl)->transport;
    if (transport == nullptr || transport->sendReceive == nullptr) {
        RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
        return FrameExit(vhdl, 0);
    }
    return FrameExit(vhdl, transport->sendReceive(vhdl, ohdr, odata, ihdr, idata));
}
