/*
 * A host program with two wsbridge connections at once: it opens two connections to the same
 * server (the second one also receives binary messages), sends MESSAGE as a text message on the
 * first and as a binary message on the second, then sleeps in WsWait on both until each has
 * answered, reading every message into a buffer of its own length with its type. It closes both
 * and tells how each one ended. It checks every result the way a real host has to.
 *
 *     two_connections HOST PORT PATH MESSAGE
 *
 * HOST and PATH are ASCII here to keep the example short; MESSAGE goes out as the bytes given
 * (UTF-8 on Linux), exactly as long as it is.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wsbridge.h"

#ifdef _WIN32
#include <windows.h>
static void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}
#else
#include <time.h>
static void sleepMilliseconds(unsigned milliseconds) {
    struct timespec pause = {0, (long)milliseconds * 1000000L};
    nanosleep(&pause, NULL);
}
#endif

enum {
    connectionCount = 2,
    pollMilliseconds = 10,
    handshakePolls = 1000, /* 10 s: every wait has an end */
    replyWaitMilliseconds = 10000,
    mostMessagesRead = 64, /* with the wait's limit, every loop has an end */
    statusTextCapacity = 512,
    closeReasonCapacity = 124, /* a close reason is at most 123 bytes */
    longestArgument = 4096
};

/* Values of WsNextType. */
enum { textMessage = 1, binaryMessage = 2 };

/* Widens ASCII text to UTF-16; returns 0 for anything else. */
static int widenAscii(const char* text, WsChar16* wide, size_t capacity) {
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        if ((unsigned char)text[i] > 0x7F || i + 1 >= capacity) return 0;
        wide[i] = (WsChar16)text[i];
    }
    wide[i] = 0;
    return 1;
}

static void printStatusText(int32_t id, const char* what) {
    char text[statusTextCapacity];
    WsError(id, text, (int32_t)sizeof text);
    fprintf(stderr, "[%d] %s (status %d): %s\n", (int)id, what, (int)WsStatus(id), text);
}

/* Polls until both handshakes have ended. Returns 1 when both are connected. */
static int waitUntilConnected(const int32_t* ids) {
    for (int poll = 0; poll < handshakePolls; ++poll) {
        int connected = 0, failed = 0;
        for (int i = 0; i < connectionCount; ++i) {
            /* 0 until its worker has started, then 1 while it connects. */
            const int32_t status = WsStatus(ids[i]);
            connected += status == WS_STATUS_CONNECTED;
            failed += status == WS_STATUS_ERROR;
        }
        if (connected + failed == connectionCount) {
            for (int i = 0; i < connectionCount; ++i) {
                if (WsStatus(ids[i]) == WS_STATUS_ERROR)
                    printStatusText(ids[i], "handshake failed");
            }
            return failed == 0;
        }
        sleepMilliseconds(pollMilliseconds);
    }
    fprintf(stderr, "no connection after %d ms\n", handshakePolls * pollMilliseconds);
    return 0;
}

/* Reads the next message of a connection that WsWait named, and prints it with its type. */
static int readOneMessage(int32_t id) {
    const int32_t type = WsNextType(id);
    /* The length tells how large a buffer the whole message needs: nothing is cut. */
    const int32_t length = WsNextLength(id);
    if (type < 0 || length < 0) return 0; /* another thread took it first */
    char* message = malloc((size_t)length + 1);
    if (!message) {
        fprintf(stderr, "no memory for a message of %d bytes\n", (int)length);
        return 0;
    }
    /* The result, not the terminator, tells where the message ends. */
    const int32_t read = WsRead(id, message, length + 1);
    printf("[%d] received %d bytes (%s): ", (int)id, (int)read,
           type == binaryMessage ? "binary" : "text");
    fwrite(message, 1, (size_t)read, stdout);
    printf("\n");
    free(message);
    return 1;
}

/* Sleeps in WsWait on both connections until each has answered at least once. */
static int readReplies(const int32_t* ids) {
    int answered[connectionCount] = {0};
    for (int read = 0; read < mostMessagesRead && !(answered[0] && answered[1]); ++read) {
        /* The first id, in list order, with a message queued; 0 after the time limit, or at
         * once when both connections have ended with nothing queued. A connection that keeps
         * sending would keep the other from being read first, so the one already answered goes
         * to the end of the list. */
        const int32_t order[connectionCount] = {answered[0] ? ids[1] : ids[0],
                                                answered[0] ? ids[0] : ids[1]};
        const int32_t ready = WsWait(order, connectionCount, replyWaitMilliseconds);
        if (ready <= 0) break;
        if (readOneMessage(ready)) answered[ready == ids[0] ? 0 : 1] = 1;
    }
    int ok = 1;
    for (int i = 0; i < connectionCount; ++i) {
        if (answered[i]) continue;
        ok = 0;
        if (WsStatus(ids[i]) == WS_STATUS_CONNECTED) {
            fprintf(stderr, "[%d] no reply after %d ms\n", (int)ids[i], replyWaitMilliseconds);
        } else {
            printStatusText(ids[i], "connection ended");
        }
    }
    return ok;
}

/* How a connection that has ended ended: the server's close code and reason, or 1006 without
 * a close. Asked before WsClose, which frees the id. */
static void printCloseStatus(int32_t id) {
    char reason[closeReasonCapacity];
    const int32_t code = WsCloseStatus(id, reason, (int32_t)sizeof reason);
    if (code > 0)
        fprintf(stderr, "[%d] closed with %d%s%s\n", (int)id, (int)code, reason[0] ? ": " : "",
                reason);
}

int main(int argc, char** argv) {
    static WsChar16 host[longestArgument], path[longestArgument];
    static WsChar16 binaryOption[] = {'b', 'i', 'n', 'a', 'r', 'y', '=', '1', 0};
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT PATH MESSAGE\n", argv[0]);
        return 2;
    }
    const long port = strtol(argv[2], NULL, 10);
    const size_t messageLength = strlen(argv[4]);
    if (port < 1 || port > 65535 || !widenAscii(argv[1], host, longestArgument) ||
        !widenAscii(argv[3], path, longestArgument) || messageLength == 0) {
        fprintf(stderr, "HOST and PATH must be ASCII, MESSAGE not empty, PORT 1 to 65535\n");
        return 2;
    }

    /* Each WsOpen returns the new connection's id at once (0 if none could be opened); the
     * outcome of its handshake shows through WsStatus. No headers; the second one asks for
     * binary messages, which are dropped by default. */
    const int32_t ids[connectionCount] = {WsOpen(host, (int32_t)port, path, 0, NULL, NULL),
                                          WsOpen(host, (int32_t)port, path, 0, NULL, binaryOption)};
    if (ids[0] == 0 || ids[1] == 0) {
        fprintf(stderr, "could not open two connections\n");
        WsClose(ids[0]); /* harmless for 0 */
        WsClose(ids[1]);
        return 1;
    }
    int ok = waitUntilConnected(ids);
    if (ok && (!WsSendText(ids[0], argv[4], (int32_t)messageLength) ||
               !WsSendBinary(ids[1], argv[4], (int32_t)messageLength))) {
        fprintf(stderr, "send failed (a text message must be UTF-8)\n");
        ok = 0;
    }
    if (ok) {
        printf("sent: %s\n", argv[4]);
        ok = readReplies(ids);
    }
    for (int i = 0; i < connectionCount; ++i) {
        if (WsStatus(ids[i]) != WS_STATUS_CONNECTED) printCloseStatus(ids[i]);
        /* Always close: it sends a close frame 1000, ends the worker and frees the id. */
        WsClose(ids[i]);
    }
    return ok ? 0 : 1;
}
