// Telling a service manager how the run goes, when it asked for that by naming its
// socket in NOTIFY_SOCKET: ready once the link is open, a status line for each phase
// a user looks for, and stopping at the end. Without NOTIFY_SOCKET nothing is sent;
// a message that cannot be sent is lost and the run goes on as if it had been.
#pragma once

namespace platform {

// Takes NOTIFY_SOCKET (a socket path, or @ and an abstract name) and removes it from
// the environment, so that a host command does not speak for the server. Called once
// at start-up; again, it takes the variable afresh.
void TakeNotifySocket();

// READY=1, the first time only.
void NotifyReady();
// STATUS=text: the service's status line, the text's line ends made blanks.
void NotifyStatus(const char* text);
// STATUS=text and STOPPING=1: the run is ending.
void NotifyStopping(const char* text);

}  // namespace platform
