// The P/Invoke declarations of wsbridge's functions (include/wsbridge.h): the eleven of the one
// default connection and the eleven of the id-based family (WsOpen ...), for .NET on Windows and
// for Mono or .NET on Linux.
//
// - The library name is "wsbridge" without an extension: Windows loads wsbridge.dll, Mono and
//   .NET on Linux look for libwsbridge.so. MinimalHost.exe.config maps it to the soname,
//   libwsbridge.so.0, for Mono, so that an installed library without its development link is
//   found too.
// - Strings go in as CharSet.Unicode: NUL-terminated UTF-16, on Linux too. ExactSpelling keeps
//   the runtime from looking for a "W" variant of a name.
// - Output arrives in byte[] buffers that the host allocates: received messages as the server's
//   UTF-8, status texts in ASCII; each result is the number of bytes written (a 0 byte follows
//   them, but a message may contain 0 bytes, so the result gives the length).
// - The family's sends take byte[] with their exact length (UTF-8 for WsSendText), so that an
//   empty message or one with 0 bytes in it goes out as it is; a connection is an int id.
// - CallingConvention.Winapi is the header's __stdcall on Windows, which x64 treats as its one
//   convention, and the platform's C convention elsewhere.
using System.Runtime.InteropServices;

public static class WsBridge
{
    const string Library = "wsbridge";

    // WsGetStatus
    public const int StatusDisconnected = 0;
    public const int StatusConnecting = 1;
    public const int StatusConnected = 2;
    public const int StatusError = 3;

    public const int StatusTextCapacity = 512;  // a status text is at most 511 bytes
    public const int CloseReasonCapacity = 124;  // a close reason is at most 123 bytes

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Unicode,
               ExactSpelling = true)]
    public static extern int WsConnect(string host, int port, string path, int secure);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsDisconnect();

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsGetStatus();

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsGetLastError([Out] byte[] buffer, int capacity);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Unicode,
               ExactSpelling = true)]
    public static extern int WsSendMessage(string text);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsHasMessages();

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsReadMessage([Out] byte[] buffer, int capacity);

    // 1 once a message is queued; 0 on time-out or once the connection has ended.
    // timeoutMs: negative waits without a limit, 0 never blocks.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsWaitForMessage(int timeoutMs);

    // The length of the next message, -1 when none is queued.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsGetMessageLength();

    // 0 until the connection has ended, then its close code (1006: no close frame came).
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsGetCloseStatus([Out] byte[] reason, int capacity);

    // headers: "Name: value" lines separated by CR LF; 0 when they are refused.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Unicode,
               ExactSpelling = true)]
    public static extern int WsConnectWithHeaders(string host, int port, string path, int secure,
                                                  string headers);

    // ---- The family: many connections at once, each an id > 0 ----

    // WsNextType
    public const int TextMessage = 1;
    public const int BinaryMessage = 2;

    // The connection's id, > 0, once its worker has started; 0 when the headers or options
    // ("name=value" pairs separated by ';', null for every default) are refused or no more
    // connections can be opened.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Unicode,
               ExactSpelling = true)]
    public static extern int WsOpen(string host, int port, string path, int secure,
                                    string headers, string options);

    // Sends a close 1000, ends the worker, discards what is queued and frees the id: 1 when the
    // id was held, else 0.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsClose(int id);

    // Status 0 to 3, as WsGetStatus; -1 for an unknown id.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsStatus(int id);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsError(int id, [Out] byte[] buffer, int capacity);

    // Exactly length bytes of UTF-8 as one text message (empty allowed): 1 when sent, else 0.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsSendText(int id, byte[] utf8, int length);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsSendBinary(int id, byte[] data, int length);

    // The first id of the list with a message queued; 0 on time-out, or once every listed
    // connection has ended with nothing queued.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsWait(int[] ids, int count, int timeoutMs);

    // The next message's length and type (TextMessage, BinaryMessage); -1 when none.
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsNextLength(int id);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsNextType(int id);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsRead(int id, [Out] byte[] buffer, int capacity);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int WsCloseStatus(int id, [Out] byte[] reason, int capacity);
}
