// Runs one session through ETabul.cs against the library: every kind of
// call, then the checks a host relies on. Exit status 0 when all held;
// run.sh then reads the files back with etabul-dump.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using ETabul;

static class SessionCheck
{
    static int failures;

    static void Check(bool condition, string what)
    {
        if (!condition)
        {
            Console.Error.WriteLine("FAILED: " + what);
            failures++;
        }
    }

    static void Throws<T>(Action call, string what) where T : Exception
    {
        try
        {
            call();
            Check(false, what + " did not throw " + typeof(T).Name);
        }
        catch (T)
        {
        }
    }

    // Two threads log until a third disposes the session: each call either
    // lands in the file or throws ObjectDisposedException. Returns how many
    // landed per thread.
    static int[] StopWhileCalling()
    {
        Context context = Context.Create(815, "RACE", new uint[] { 7, 3, 0, 1300 }, Guid.Empty);
        var session = new Session(context);
        int[] landed = new int[2];
        var threads = new List<Thread>();
        for (int t = 0; t < 2; t++)
        {
            int slot = t;
            var thread = new Thread(() =>
            {
                try
                {
                    while (true)
                    {
                        session.Log(500 + slot, "racing");
                        Interlocked.Increment(ref landed[slot]);
                    }
                }
                catch (ObjectDisposedException)
                {
                }
            });
            threads.Add(thread);
            thread.Start();
        }
        DateTime deadline = DateTime.UtcNow.AddSeconds(60);
        while (Volatile.Read(ref landed[0]) + Volatile.Read(ref landed[1]) < 200 &&
               DateTime.UtcNow < deadline)
            Thread.Sleep(1);
        session.Dispose();
        foreach (Thread thread in threads) Check(thread.Join(60000), "a racing thread finished");
        return landed;
    }

    static int Main(string[] args)
    {
        Check(Marshal.SizeOf(typeof(Context)) == Context.Size, "the context record is 446 bytes");
        Check(Marshal.SizeOf(typeof(TabulDate)) == 16, "the date is 16 bytes");
        Check(Session.LibraryVersion.Major == 1, "library version 1.x");
        Check(Session.Span(TimeSpan.FromSeconds(90)) == 90, "90 s");
        Check(Session.Span(TimeSpan.FromHours(10)) == -10, "10 h");
        Throws<ArgumentOutOfRangeException>(() => Session.Span(TimeSpan.FromSeconds(-1)), "-1 s");

        Context context = Context.Create(815, "CSHARP", new uint[] { 7, 3, 0, 1300 },
                                         new Guid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
        context.szDatabaseName = "orders";
        DateTime when = new DateTime(2024, 5, 17, 9, 30, 15);
        var values = new Dictionary<string, string> { { "format", "pdf" } };
        Snapshot kept;
        using (var session = new Session(context))
        {
            session.Log(100);
            session.Log(101, "plain é");
            session.Log(102, values);
            session.Log(103, "dated", when, TimeSpan.FromSeconds(90));
            session.Log(104, values, when, TimeSpan.FromHours(2));
            session.Log(105, "spans", when, TimeSpan.FromSeconds(10), TimeSpan.FromSeconds(20),
                        TimeSpan.FromSeconds(30));
            session.Log(106, values, when, TimeSpan.FromSeconds(1), TimeSpan.FromSeconds(2),
                        TimeSpan.FromSeconds(3));
            session.IncCounter(200);
            session.IncCounter(201, 7u, "seven");
            session.IncCounter(202, values);
            session.IncCounter(203, 4294967295u, values);
            session.Assert(true, 300, "holds");
            session.Assert(false, 301, "failed");
            session.Assert(false, 302, "one", "two", "three", new byte[] { 0, 1, 255 });
            session.ResetDatabase("invoices", null);

            Snapshot snapshot = session.AllocSnapshot(true);
            Check(snapshot != null, "a forced snapshot");
            snapshot.SetValue("open documents", 4);
            snapshot.Dispose();
            Throws<ObjectDisposedException>(() => snapshot.SetValue("late", 1), "a freed snapshot");
            kept = session.AllocSnapshot(true);  // still open when the session stops
            kept.SetValue("pending", 3);

            // Two threads log into the session at once.
            var threads = new List<Thread>();
            for (int t = 0; t < 2; t++)
            {
                int id = 400 + t;
                var thread = new Thread(() => { for (int i = 0; i < 1000; i++) session.Log(id, "thread"); });
                threads.Add(thread);
                thread.Start();
            }
            foreach (Thread thread in threads) Check(thread.Join(60000), "a thread finished");

            Check(session.Flush(), "Flush returns true");
            session.Stop();
            session.Stop();  // twice does nothing
            Throws<ObjectDisposedException>(() => session.Log(1), "Log after Stop");
            Throws<ObjectDisposedException>(() => session.Flush(), "Flush after Stop");
            Throws<ObjectDisposedException>(() => session.AllocSnapshot(true), "a snapshot after Stop");
        }
        Throws<ObjectDisposedException>(() => kept.SetValue("late", 1), "a snapshot of a stopped session");

        int[] raced = StopWhileCalling();
        if (args.Length > 0)
            System.IO.File.WriteAllText(args[0], raced[0] + " " + raced[1] + "\n");
        Console.WriteLine(failures == 0 ? "session checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
