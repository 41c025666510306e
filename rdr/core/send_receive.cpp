#include "rdr/core/handle.h"
#include "rdr/usb/exchange.h"

int RDRSendReceive(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata,
                   MessageHeader* ihdr, void* idata)
{
    if (!FrameEnter(vhdl))
        return 0;
    const int result = USBSendReceive(vhdl, ohdr, odata, ihdr, idata);
    return FrameExit(vhdl, result);
}
