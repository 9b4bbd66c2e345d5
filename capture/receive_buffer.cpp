/*
 * Asks for a larger socket receive buffer, reads back what the system set and warns when that is
 * short.
 */
#include "receive_buffer.h"

#include <sys/socket.h>

#include <cstdio>

int request_receive_buffer(int sock, int bytes)
{
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t len = sizeof granted;
    // A failed query counts as 0, so a positive request then warns and returns 0.
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) granted = 0;
    if (granted < bytes)
        std::fprintf(stderr,
                     "WARNING: socket receive buffer is %d bytes, asked for %d; frames may be lost "
                     "(raise net.core.rmem_max)\n",
                     granted, bytes);
    return granted;
}
