// Internal: the recording and re-enabling rules of event-select mode.
// Every function here runs with the record's mutex held.
#pragma once

#include "platform/EventObject.h"
#include "platform/SocketRecord.h"

namespace win32::detail {

// Ties the socket to `event` for `mask` (0 cancels), clearing the record.
// inherited: an accepted socket taking over its listener's selection.
void SelectOn(SocketRecord& record, const EventPtr& event, LONG mask, bool inherited = false);
// Drops the selection of a socket being closed; a waiter on its event wakes.
void Unselect(SocketRecord& record);
// The re-enabling call of `events` was made: they may be recorded again, at once
// when their condition still holds.
void Reenable(SocketRecord& record, LONG events);
// State changed by a call (connect begun, listening, shut down): look again.
void Refresh(SocketRecord& record);
// A connect under way is looked at now, so that calls see its outcome also when
// no events are selected (its outcome is then recorded as FD_CONNECT if selected).
void Settle(SocketRecord& record);
// A connect that Linux refused at once: the outcome waits for FD_CONNECT.
void KeepConnectOutcome(SocketRecord& record, int wsaError);
// A receive or send learnt that the connection is gone (local error number).
void NoteConnectionLoss(SocketRecord& record, int localError);
// A reset that has arrived is taken before a receive, so it discards the
// bytes not yet received whether or not a wait saw it first, as on Windows.
void NoteArrivedReset(SocketRecord& record);
// Hands the recorded events over and clears them.
void TakeRecord(SocketRecord& record, WSANETWORKEVENTS& out);

}  // namespace win32::detail
