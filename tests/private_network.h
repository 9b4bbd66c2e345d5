// Multicast tests run inside a private network namespace made for them, so
// their traffic never reaches the machine's interfaces: loopback up, with
// multicast on and 239.0.0.0/8 routed to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace private_network {

// The loopback set-up run first in every namespace, and shell helpers for
// the scripts:
//   wait_for FILE TEXT   waits (up to 30 s) until FILE contains TEXT; status 1 if not
//   wait_exit PID SECS   waits up to SECS seconds for PID to end; status 1 if it is still running
inline const char* prologue()
{
    return "ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo || exit 97\n"
           "wait_for() { n=0; until grep -q -- \"$2\" \"$1\" 2>/dev/null; do n=$((n+1));"
           " [ $n -gt 600 ] && return 1; sleep 0.05; done; return 0; }\n"
           "wait_exit() { n=0; while kill -0 \"$1\" 2>/dev/null; do n=$((n+1));"
           " [ $n -gt $(($2*20)) ] && return 1; sleep 0.05; done; return 0; }\n";
}

struct namespace_support {
    std::string unshare;  // the command that enters a fresh namespace, "" when none works
    std::string reason;   // why none works
};

// Probes once: "unshare -n" as root, else "unshare -rn" (a user namespace).
inline const namespace_support& support()
{
    static const namespace_support probed = [] {
        namespace_support s;
        std::string tried;
        const char* candidates[] = {"unshare -n", "unshare -rn"};
        for (const char* candidate : candidates) {
            if (geteuid() != 0 && std::string(candidate) == "unshare -n") continue;
            const auto r = test_support::run_command(std::string(candidate) + " sh -c '" +
                                                     "ip link set lo up && ip link set lo multicast on && "
                                                     "ip route add 239.0.0.0/8 dev lo'");
            if (r.status == 0) {
                s.unshare = candidate;
                return s;
            }
            tried += std::string(" '") + candidate + "' gave status " + std::to_string(r.status) + ": " + r.output;
        }
        s.reason = "no private network namespace can be created here (needs root for 'unshare -n' or user "
                   "namespaces for 'unshare -rn', and iproute2);" + tried;
        return s;
    }();
    return probed;
}

// Runs `script` with sh in a fresh namespace, in directory `dir`; the output
// holds standard output and error together.
inline test_support::command_result run(const std::string& script, const std::string& dir)
{
    const std::string path = dir + "/private_network.sh";
    test_support::write_text(path, std::string(prologue()) + "cd '" + dir + "' || exit 98\n" + script);
    return test_support::run_command(support().unshare + " sh '" + path + "'");
}

// Runs `script` the same way in the background, output on a pipe.
inline std::unique_ptr<test_support::spawned_process> spawn(const std::string& script, const std::string& dir)
{
    const std::string path = dir + "/spawned.sh";
    test_support::write_text(path, std::string(prologue()) + "cd '" + dir + "' || exit 98\n" + script);
    return std::make_unique<test_support::spawned_process>(
        std::vector<std::string>{"/bin/sh", "-c", support().unshare + " sh '" + path + "'"}, dir);
}

}  // namespace private_network

// Skips the test, with the reason, when no private network namespace can be made.
#define REQUIRE_PRIVATE_NETWORK()                                                         \
    do {                                                                                  \
        if (private_network::support().unshare.empty())                                   \
            GTEST_SKIP() << private_network::support().reason;                            \
    } while (0)
