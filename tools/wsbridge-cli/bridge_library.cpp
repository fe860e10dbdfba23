/*
 * Loads the wsbridge shared library with the platform loader, LoadLibraryW on Windows and dlopen
 * elsewhere, and fills BridgeFunctions by looking up each exported name. The constructor binds the
 * eleven plain functions into error_ and the nine family functions into a separate familyError_,
 * so a library that lacks only the family still counts as loaded. Each error keeps only the first
 * missing name and is prefixed with the quoted path. defaultLibraryPath puts the library's file
 * name in the running executable's directory.
 */
#include "bridge_library.h"

#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include "utf8_to_utf16.h"
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

#ifndef WSBRIDGE_LIBRARY_FILE_NAME
#ifdef _WIN32
// This name is used only when the build does not define WSBRIDGE_LIBRARY_FILE_NAME itself.
#define WSBRIDGE_LIBRARY_FILE_NAME "wsbridge.dll"
#else
#define WSBRIDGE_LIBRARY_FILE_NAME "libwsbridge.so.0"
#endif
#endif

namespace cli {
namespace {

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';

void* openLibrary(const std::string& path, std::string& error) {
    // The path arrives as UTF-8 and is widened so LoadLibraryW can open non-ASCII paths; the error
    // message quotes the path together with GetLastError's number.
    const std::u16string widePath = utf8ToUtf16(path);
    HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t*>(widePath.c_str()));
    if (!module)
        error = "cannot load '" + path + "' (Error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}

void* findSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void closeLibrary(void* handle) {
    FreeLibrary(static_cast<HMODULE>(handle));
}

std::string executablePath() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // A length of 0 means failure, and MAX_PATH means the name was truncated. Both give an empty
    // path, which makes defaultLibraryPath fall back to the bare file name.
    if (length == 0 || length >= MAX_PATH) return {};
    // The first call only measures the UTF-8 size, and the second writes into a string of exactly
    // that size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string path(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), path.data(), size, nullptr,
                        nullptr);
    return path;
}
#else
inline constexpr char pathSeparator = '/';

void* openLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW resolves every symbol at load time, so a library with unresolvable symbols fails
    // here instead of at its first call. RTLD_LOCAL keeps its symbols out of lookups made for
    // libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        // dlerror can return null, and in that case a message naming the path is used instead.
        error = reason ? reason : "cannot load '" + path + "'";
    }
    return handle;
}

void* findSymbol(void* handle, const char* name) {
    return dlsym(handle, name);
}

void closeLibrary(void* handle) {
    dlclose(handle);
}

std::string executablePath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink neither NUL-terminates nor reports truncation, so a length that fills the whole
    // buffer is rejected as possibly cut.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}
#endif

template <typename Function>
bool bind(void* handle, const char* name, Function& slot, std::string& error) {
    // The looked-up address is stored in slot even when it is null. Only the first missing name is
    // recorded, so if WsGetStatus and WsReadMessage are both absent, error reads "the library has
    // no function WsGetStatus".
    slot = reinterpret_cast<Function>(findSymbol(handle, name));
    if (!slot && error.empty()) error = std::string("the library has no function ") + name;
    return slot != nullptr;
}

}  // namespace

BridgeLibrary::BridgeLibrary(const std::string& path) {
    handle_ = openLibrary(path, error_);
    // Without a handle no function is bound; error_ already holds the loader's reason, so loaded()
    // is false.
    if (!handle_) return;
    bind(handle_, "WsConnect", functions_.connect, error_);
    bind(handle_, "WsDisconnect", functions_.disconnect, error_);
    bind(handle_, "WsGetStatus", functions_.getStatus, error_);
    bind(handle_, "WsGetLastError", functions_.getLastError, error_);
    bind(handle_, "WsSendMessage", functions_.sendMessage, error_);
    bind(handle_, "WsHasMessages", functions_.hasMessages, error_);
    bind(handle_, "WsReadMessage", functions_.readMessage, error_);
    bind(handle_, "WsWaitForMessage", functions_.waitForMessage, error_);
    bind(handle_, "WsGetMessageLength", functions_.getMessageLength, error_);
    bind(handle_, "WsGetCloseStatus", functions_.getCloseStatus, error_);
    bind(handle_, "WsConnectWithHeaders", functions_.connectWithHeaders, error_);
    if (!error_.empty()) error_ = "'" + path + "': " + error_;
    // Family lookups write only to familyError_, so a library without the family still leaves
    // loaded() true.
    FamilyFunctions& family = functions_.family;
    bind(handle_, "WsOpen", family.open, familyError_);
    bind(handle_, "WsClose", family.close, familyError_);
    bind(handle_, "WsStatus", family.status, familyError_);
    bind(handle_, "WsError", family.error, familyError_);
    bind(handle_, "WsSendText", family.sendText, familyError_);
    bind(handle_, "WsWait", family.wait, familyError_);
    bind(handle_, "WsNextLength", family.nextLength, familyError_);
    bind(handle_, "WsRead", family.read, familyError_);
    bind(handle_, "WsCloseStatus", family.closeStatus, familyError_);
    if (!familyError_.empty()) familyError_ = "'" + path + "': " + familyError_;
}

BridgeLibrary::~BridgeLibrary() {
    // The library is unloaded only if it was opened.
    if (handle_) closeLibrary(handle_);
}

// For example, the executable /opt/x/wsbridge-cli gives /opt/x/libwsbridge.so.0. With no
// separator, including an empty path, the bare name is returned and the loader's own search finds
// the file.
std::string defaultLibraryPath() {
    const std::string executable = executablePath();
    const std::size_t separator = executable.find_last_of(pathSeparator);
    if (separator == std::string::npos) return WSBRIDGE_LIBRARY_FILE_NAME;
    return executable.substr(0, separator + 1) + WSBRIDGE_LIBRARY_FILE_NAME;
}

}  // namespace cli
