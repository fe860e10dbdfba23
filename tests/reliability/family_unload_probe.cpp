// A host in a process of its own that loads the library with dlopen, opens COUNT connections by
// id to 127.0.0.1:PORT, and once every one is connected unloads the library with dlclose. It
// prints "unloaded COUNT connections in MS ms" and exits 0, or exits 1 when a step failed.
//   family_unload_probe LIBRARY PORT COUNT
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using OpenFunction = int (*)(const char16_t*, int, const char16_t*, int, const char16_t*,
                             const char16_t*);
using StatusFunction = int (*)(int);
using ErrorFunction = int (*)(int, char*, int);

constexpr int statusConnected = 2;
constexpr int statusError = 3;
constexpr auto connectLimit = 60s;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: family_unload_probe LIBRARY PORT COUNT\n");
        return 1;
    }
    const int port = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) return 1;
    const auto open = reinterpret_cast<OpenFunction>(dlsym(library, "WsOpen"));
    const auto status = reinterpret_cast<StatusFunction>(dlsym(library, "WsStatus"));
    const auto error = reinterpret_cast<ErrorFunction>(dlsym(library, "WsError"));
    if (!open || !status || !error) return 1;
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(open(u"127.0.0.1", port, u"/", 0, nullptr, nullptr));
        if (ids.back() <= 0) return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + connectLimit;
    for (const int id : ids) {
        for (int now = status(id); now != statusConnected; now = status(id)) {
            // A failed handshake will not connect: say so at once. (0 may still stand before the
            // worker's first step.)
            if (now == statusError || std::chrono::steady_clock::now() > deadline) {
                char text[512] = {};
                error(id, text, sizeof text);
                std::printf("connection %d not connected: status %d, \"%s\"\n", id, now, text);
                return 1;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    if (dlclose(library) != 0) return 1;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("unloaded %d connections in %lld ms\n", count,
                static_cast<long long>(took.count()));
    return 0;
}
