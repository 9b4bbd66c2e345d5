// The socket receive buffer: the system's default holds about one array
// frame, so the receiver asks for several and says when it gets less.
#pragma once

// Asks for `bytes` of receive buffer on `sock` (the privileged request first,
// which passes net.core.rmem_max, then the ordinary one) and returns what the
// system granted. Prints a warning on standard error when that is less.
int request_receive_buffer(int sock, int bytes);
