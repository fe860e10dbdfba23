// A host in a process of its own that loads the library with dlopen, starts a connection to
// 127.0.0.1:PORT (with a fourth argument "tls": to localhost:PORT over TLS), and then leaves in one
// of these ways (MODE):
//   unload-connected    dlclose once the status is Connected
//   unload-connecting   dlclose while the handshake is still under way
//   unload-failed       dlclose right after the handshake failed (status 3)
//   exit-connected      return from main while connected, the library still loaded
//   exit-connecting     return from main during the handshake
//   unload-lookup       connect to HOST (argv[4]) instead, dlclose 0.3 s into its name lookup,
//                       print how long dlclose took ("dlclose took N ms"), and live on for
//                       SECONDS (argv[5]) more, past the end of the lookup the library left behind
// It exits 0 when every step went as expected, 1 otherwise; under ASan the leak check at exit
// covers whatever the unload left behind.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

using ConnectFunction = int (*)(const char16_t*, int, const char16_t*, int);
using StatusFunction = int (*)();

constexpr int statusConnecting = 1;
constexpr int statusConnected = 2;
constexpr int statusError = 3;
constexpr auto statusLimit = 20s;
constexpr auto lookupUnloadDelay = 300ms;

bool waitForStatus(StatusFunction getStatus, int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + statusLimit;
    while (getStatus() != wanted) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int wantedStatusFor(const std::string& mode) {
    if (mode == "unload-connected" || mode == "exit-connected") return statusConnected;
    if (mode == "unload-failed") return statusError;
    return statusConnecting;
}

// dlclose during the name lookup of a name no server answers for: the status is still Connecting.
int unloadDuringLookup(void* library, ConnectFunction connect, StatusFunction getStatus,
                       const std::string& host, int survive) {
    const std::u16string wideHost(host.begin(), host.end());
    if (connect(wideHost.c_str(), 80, u"/", 0) != 1) return 1;
    std::this_thread::sleep_for(lookupUnloadDelay);
    if (getStatus() != statusConnecting) {
        std::fprintf(stderr, "status %d during the lookup\n", getStatus());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (dlclose(library) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("dlclose took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(survive));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) return 2;
    const std::string mode = argv[2];
    const bool secure = argc == 5 && std::string(argv[4]) == "tls";
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto connect = reinterpret_cast<ConnectFunction>(dlsym(library, "WsConnect"));
    auto getStatus = reinterpret_cast<StatusFunction>(dlsym(library, "WsGetStatus"));
    if (!connect || !getStatus) return 1;
    if (mode == "unload-lookup") {
        if (argc != 6) return 2;
        return unloadDuringLookup(library, connect, getStatus, argv[4], std::stoi(argv[5]));
    }
    const char16_t* host = secure ? u"localhost" : u"127.0.0.1";
    if (connect(host, std::stoi(argv[3]), u"/", secure ? 1 : 0) != 1) return 1;
    if (!waitForStatus(getStatus, wantedStatusFor(mode))) {
        std::fprintf(stderr, "status %d, not the one wanted for %s\n", getStatus(), mode.c_str());
        return 1;
    }
    if (mode.rfind("unload-", 0) == 0 && dlclose(library) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    return 0;
}
