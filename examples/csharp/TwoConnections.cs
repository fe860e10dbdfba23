// A C# host with two wsbridge connections at once: it opens two connections to the same server
// (the second one also receives binary messages), sends MESSAGE as a text message on the first
// and as a binary message on the second, then sleeps in WsWait on both until each has answered,
// reading every message into a buffer of its own length with its type. It closes both and tells
// how each one ended. It checks every result the way a real host has to.
//
//     TwoConnections HOST PORT PATH MESSAGE
//
// Exit codes: 0 both replies came; 1 a connection failed or ended first; 2 bad arguments.
using System;
using System.Text;
using System.Threading;

public static class TwoConnections
{
    const int PollMilliseconds = 10;
    const int HandshakeMilliseconds = 10000;  // every wait has an end
    const int ReplyWaitMilliseconds = 10000;
    const int MostMessagesRead = 64;

    static readonly Encoding Utf8 = new UTF8Encoding(false);

    public static int Main(string[] args)
    {
        Console.OutputEncoding = Utf8;
        int port;
        if (args.Length != 4 || !int.TryParse(args[1], out port) || port < 1 || port > 65535 ||
            args[3].Length == 0)
        {
            Console.Error.WriteLine("usage: TwoConnections HOST PORT PATH MESSAGE");
            return 2;
        }
        string host = args[0], path = args[2];
        // The exact bytes go out: a 0 character in MESSAGE is sent as it is.
        byte[] message = Utf8.GetBytes(args[3]);

        // Each returns the new connection's id at once (0 if none could be opened); the outcome
        // of its handshake shows through WsStatus. The second asks for binary messages too.
        int[] ids = {
            WsBridge.WsOpen(host, port, path, 0, null, null),
            WsBridge.WsOpen(host, port, path, 0, null, "binary=1")
        };
        if (ids[0] == 0 || ids[1] == 0)
        {
            Console.Error.WriteLine("could not open two connections");
            foreach (int id in ids) WsBridge.WsClose(id);  // harmless for 0
            return 1;
        }

        bool ok = WaitUntilConnected(ids);
        if (ok && (WsBridge.WsSendText(ids[0], message, message.Length) == 0 ||
                   WsBridge.WsSendBinary(ids[1], message, message.Length) == 0))
        {
            Console.Error.WriteLine("send failed");
            ok = false;
        }
        if (ok)
        {
            Console.WriteLine("sent: " + args[3]);
            ok = ReadReplies(ids);
        }
        foreach (int id in ids)
        {
            // Asked before WsClose, which frees the id.
            if (WsBridge.WsStatus(id) != WsBridge.StatusConnected) PrintCloseStatus(id);
            // Always close: it sends a close frame 1000, ends the worker and frees the id.
            WsBridge.WsClose(id);
        }
        return ok ? 0 : 1;
    }

    // Polls until both handshakes have ended; true when both are connected.
    static bool WaitUntilConnected(int[] ids)
    {
        for (int waited = 0; waited < HandshakeMilliseconds; waited += PollMilliseconds)
        {
            int connected = 0, failed = 0;
            foreach (int id in ids)
            {
                // 0 until its worker has started, then 1 while it connects.
                int status = WsBridge.WsStatus(id);
                if (status == WsBridge.StatusConnected) connected++;
                if (status == WsBridge.StatusError) failed++;
            }
            if (connected + failed == ids.Length)
            {
                foreach (int id in ids)
                    if (WsBridge.WsStatus(id) == WsBridge.StatusError)
                        PrintStatusText(id, "handshake failed");
                return failed == 0;
            }
            Thread.Sleep(PollMilliseconds);
        }
        Console.Error.WriteLine("no connection after " + HandshakeMilliseconds + " ms");
        return false;
    }

    // Sleeps in WsWait on both connections until each has answered at least once.
    static bool ReadReplies(int[] ids)
    {
        var answered = new bool[ids.Length];
        for (int read = 0; read < MostMessagesRead && !(answered[0] && answered[1]); read++)
        {
            // The first id, in list order, with a message queued; 0 after the time limit, or at
            // once when both have ended with nothing queued. The one already answered goes last,
            // so that a connection that keeps sending cannot keep the other from being read.
            int[] order = answered[0] ? new[] { ids[1], ids[0] } : new[] { ids[0], ids[1] };
            int ready = WsBridge.WsWait(order, order.Length, ReplyWaitMilliseconds);
            if (ready <= 0) break;
            if (ReadOneMessage(ready)) answered[ready == ids[0] ? 0 : 1] = true;
        }
        bool ok = true;
        for (int i = 0; i < ids.Length; i++)
        {
            if (answered[i]) continue;
            ok = false;
            if (WsBridge.WsStatus(ids[i]) == WsBridge.StatusConnected)
                Console.Error.WriteLine("[" + ids[i] + "] no reply after " +
                                        ReplyWaitMilliseconds + " ms");
            else
                PrintStatusText(ids[i], "connection ended");
        }
        return ok;
    }

    // Reads the next message of a connection that WsWait named, and prints it with its type.
    static bool ReadOneMessage(int id)
    {
        int type = WsBridge.WsNextType(id);
        // The length tells how large a buffer the whole message needs: nothing is cut.
        int length = WsBridge.WsNextLength(id);
        if (type < 0 || length < 0 || length == int.MaxValue) return false;
        var buffer = new byte[length + 1];
        int read = WsBridge.WsRead(id, buffer, buffer.Length);
        // The result, not the 0 byte after it, tells where the message ends.
        string kind = type == WsBridge.BinaryMessage ? "binary" : "text";
        Console.WriteLine("[" + id + "] received " + read + " bytes (" + kind + "): " +
                          Utf8.GetString(buffer, 0, read));
        return true;
    }

    static void PrintStatusText(int id, string what)
    {
        var text = new byte[WsBridge.StatusTextCapacity];
        int length = WsBridge.WsError(id, text, text.Length);
        // ASCII, but for a host name quoted in it, which is in the system's ANSI code page.
        Console.Error.WriteLine("[" + id + "] " + what + " (status " + WsBridge.WsStatus(id) +
                                "): " + Encoding.Default.GetString(text, 0, Math.Max(length, 0)));
    }

    // How a connection that has ended ended: the server's close code and reason, or 1006.
    static void PrintCloseStatus(int id)
    {
        var reason = new byte[WsBridge.CloseReasonCapacity];
        int code = WsBridge.WsCloseStatus(id, reason, reason.Length);
        if (code <= 0) return;
        int length = Array.IndexOf(reason, (byte)0);
        string text = Utf8.GetString(reason, 0, length < 0 ? 0 : length);
        Console.Error.WriteLine("[" + id + "] closed with " + code +
                                (text.Length > 0 ? ": " + text : ""));
    }
}
