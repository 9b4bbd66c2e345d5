/*
 * Opens output files without emptying them and removes a record file left by an earlier recording.
 * Both functions look at what a name really is, link, regular file, FIFO or device, before they
 * act on it.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int open_output(const std::string& name, std::string& why)
{
    constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    // O_NOFOLLOW makes a symbolic link as the last part of the name fail with ELOOP, which leads
    // to the second open below; other errors end here.
    int fd = open(name.c_str(), flags | O_CREAT | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    if (errno != ELOOP) {
        const int error = errno;
        why = name + ": " + std::strerror(error);
        errno = error;
        return -1;
    }
    // A symbolic link: opened without creating or truncating anything, then
    // kept only when it leads to a FIFO or a character device.
    fd = open(name.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        why = name + " is a symbolic link that cannot be opened: " + std::strerror(error);
        errno = error;
        return -1;
    }
    struct stat st;
    // Checks the descriptor, not the name, so the answer holds for what was opened even if the
    // link changes meanwhile.
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        why = name + " is a symbolic link to a file, which the recorder does not follow (remove the link, or "
                     "name the file itself)";
        return -1;
    }
    return fd;
}

void remove_stale_record_file(const std::string& leap_name)
{
    struct stat st;
    // lstat looks at the link itself, not its target; a missing file ends here silently.
    if (lstat(leap_name.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return;
    if (unlink(leap_name.c_str()) == 0)
        std::printf("Removed %s: it belonged to the recording this capture replaces\n", leap_name.c_str());
    else
        std::printf("WARNING: %s belongs to an earlier recording and cannot be removed: %s\n", leap_name.c_str(),
                    std::strerror(errno));
}
