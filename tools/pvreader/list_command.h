// pvreader list: the attached readers with their firmware, boot and serial
// strings, as text or as a JSON array.
#pragma once

// Exit status 0 when every reader and field was read, 1 otherwise.
int ListCommand(bool json);
