// Internal: the checks that data and connect calls share with their overlapped forms.
// Run with the record's mutex held.
#pragma once

#include "platform/SocketRecord.h"

namespace win32::detail {

// The error a send or receive fails with before it reaches the socket, or 0.
int SendBlocker(SocketRecord& record);
// takeArrivedReset: look for a reset that arrived behind bytes not yet received
// (a poll), so that it discards them as on Windows.
int ReceiveBlocker(SocketRecord& record, bool takeArrivedReset = true);
// A local error of a stream's receive or send that ends its connection.
bool IsConnectionLoss(int localError);
// A local error with which a non-blocking connect ends, reported later as on Windows.
bool IsConnectOutcome(int localError);

}  // namespace win32::detail
