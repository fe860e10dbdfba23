/*
 * Gives the tests a network of their own by running the program twice. The first run checks that
 * unshare works, sets the marker variable and replaces itself with unshare running the same argv;
 * the second run sees the marker, brings lo up with remoteAddress added, and records the outcome
 * in entered. replaceSystemFile and inTestNetwork both depend on that flag, so a file is replaced
 * only inside the namespaces.
 */
#include "test_network.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace integration {
namespace {

// Set for the program's second run, inside the namespaces.
constexpr const char* insideMarker = "WSBRIDGE_TEST_NETWORK";
// --map-root-user makes the program root inside, which ip and mount need; --pid with --fork makes
// it the first process of its PID namespace.
constexpr const char* namespaceOptions[] = {"--user", "--map-root-user", "--net",       "--mount",
                                            "--pid",  "--fork",          "--kill-child"};

// Set only in the second run, and only when the lo setup succeeded.
bool entered = false;

std::string unshareCommand() {
    std::string command = "unshare";
    for (const char* option : namespaceOptions) command += std::string(" ") + option;
    return command;
}

}  // namespace

bool enterTestNetwork(char** argv) {
    // The marker is there only in the run started under unshare.
    if (std::getenv(insideMarker)) {
        // Addresses on lo work on every kernel that has namespaces; dummy and veth devices need
        // modules that are not always there.
        const std::string setup =
            std::string("ip link set lo up && ip addr add ") + remoteAddress + "/32 dev lo";
        entered = std::system(setup.c_str()) == 0;
        if (!entered) std::fprintf(stderr, "test network: '%s' failed\n", setup.c_str());
        return entered;
    }
    // A trial run of unshare first, so that on a machine that forbids it the program keeps running
    // outside and its tests skip.
    if (std::system((unshareCommand() + " true >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "test network: '%s' is not permitted here\n",
                     unshareCommand().c_str());
        return false;
    }
    ::setenv(insideMarker, "1", 1);
    // The command becomes unshare, its options, "--" and then the program's own argv, ending with
    // the null execvp needs.
    std::vector<char*> words{const_cast<char*>("unshare")};
    for (const char* option : namespaceOptions) words.push_back(const_cast<char*>(option));
    words.push_back(const_cast<char*>("--"));
    for (char** word = argv; *word; ++word) words.push_back(*word);
    words.push_back(nullptr);
    ::execvp("unshare", words.data());
    // Reached only if execvp failed; the marker is removed, so any later run from this process
    // starts outside again.
    std::perror("test network: exec unshare");
    ::unsetenv(insideMarker);
    return false;
}

bool inTestNetwork() {
    return entered;
}

bool replaceSystemFile(const std::string& path, const std::string& contents) {
    if (!entered) return false;
    // mkstemp replaces the six X characters with a unique name and creates the file.
    char source[] = "/tmp/wsbridge-system-file-XXXXXX";
    const int fd = ::mkstemp(source);
    if (fd < 0) return false;
    // A short write counts as a failure, so the file is not mounted.
    const bool written =
        ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    ::close(fd);
    // The mount keeps the file's contents; its name is not needed once mounted.
    const bool mounted = written && ::mount(source, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted)
        std::fprintf(stderr, "test network: %s: %s\n", path.c_str(), std::strerror(errno));
    ::unlink(source);
    // True only when the whole contents were written and the bind mount succeeded.
    return mounted;
}

}  // namespace integration
