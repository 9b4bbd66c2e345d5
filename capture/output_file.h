// Opening the recording's files. They are opened without changing what they
// hold, so that a start that never records a frame destroys no earlier
// recording; the writer empties a regular file only when the first frame
// comes (recording_writer::write_header).
#pragma once

#include <string>

// Opens `name` for writing at its start, without truncating it; creates a
// regular file (mode 0666 less the umask) when there is none. A symbolic link
// is followed only to a FIFO or a character device (a pipe or a device the
// user chose): a link to a regular file or a block device, or one that leads
// nowhere, is refused, so that a link planted in a shared folder cannot make
// the recorder empty or overwrite the file it points at. Opening a FIFO waits
// for its reader. Returns the descriptor, or -1 with the reason in `why` and
// errno set (EINTR when a signal ended the wait for a FIFO's reader).
int open_output(const std::string& name, std::string& why);

// Without hand tracking: removes an earlier recording's `leap_name` (a
// regular file, or a symbolic link, which is removed itself) when a new data
// file replaces that recording, so that no record file stands beside the new
// data as if it belonged to it. FIFOs and devices are left. Prints what it
// did on standard output, or a warning when the file cannot be removed.
void remove_stale_record_file(const std::string& leap_name);
