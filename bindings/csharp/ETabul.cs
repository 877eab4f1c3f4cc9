// ETabul for C#: P/Invoke over the library's flat TBL_ functions, and a
// Session class over them. Copy this one file into a project.
//
// The library is ETabul.dll on Windows and libETabul.so elsewhere; both are
// found by the runtime's usual search for DllImport("ETabul") (see the
// README beside this file). Every function uses CallingConvention.Winapi:
// __stdcall on 32-bit Windows, as the DLL exports them, and the platform's
// only convention on 64-bit Windows and on Linux.
//
// Texts are marshalled as CharSet.Ansi: the process's ANSI code page on
// Windows (a character the code page lacks throws instead of becoming "?"),
// UTF-8 on Linux, which the library reads in a UTF-8 (or the C) locale.

using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace ETabul
{
    /// <summary>A date with the layout of SYSTEMTIME: local wall-clock time.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TabulDate
    {
        public ushort Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds;

        public TabulDate(DateTime time)
        {
            if (time.Kind == DateTimeKind.Utc) time = time.ToLocalTime();
            Year = (ushort)time.Year;
            Month = (ushort)time.Month;
            DayOfWeek = (ushort)time.DayOfWeek;  // Sunday is 0, as in SYSTEMTIME
            Day = (ushort)time.Day;
            Hour = (ushort)time.Hour;
            Minute = (ushort)time.Minute;
            Second = (ushort)time.Second;
            Milliseconds = (ushort)time.Millisecond;
        }
    }

    /// <summary>The session context record: 446 bytes, packed. Texts are
    /// cut to their field (a text field always keeps one byte for its
    /// terminating zero). Start from Context.Create().</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1, CharSet = CharSet.Ansi)]
    public struct Context
    {
        public const int Size = 446;

        public uint cbSize;
        public long nIdNumber;                                    // 0 to 9999999999, 0 for none
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 16)]
        public string szIdCode;                                   // at most 13 characters
        public uint dwInfo1;
        public uint dwInfo2;
        [MarshalAs(UnmanagedType.U1)]
        public bool bInfo3;
        public uint dwInfo4;
        public byte byInfo5;
        public uint dwInfo6;
        public TabulDate dateInfo7;
        public Guid guidApplication;                              // the Win32 GUID layout
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)]
        public uint[] adwVersion;
        public ushort wInfo8;
        public byte byReserved1;
        public ushort wInfo9;
        public byte byInfo10;
        public byte byReserved2;
        public uint dwOriginFixed;                                // non-zero: every record key 1
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 64)]
        public string szOrigin;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)]
        public byte[] abDatabaseId;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 261)]
        public string szDatabaseName;                             // at most 260 characters

        /// <summary>A record with its size set and every other field empty.</summary>
        public static Context Create()
        {
            return new Context
            {
                cbSize = Size, szIdCode = "", adwVersion = new uint[4], szOrigin = "",
                abDatabaseId = new byte[16], szDatabaseName = ""
            };
        }

        /// <summary>The identity and the application's version and GUID.</summary>
        public static Context Create(long number, string code, uint[] version, Guid application)
        {
            if (number < 0 || number > 9999999999L)
                throw new ArgumentOutOfRangeException("number", "0 to 9999999999");
            if (code != null && code.Length > 13)
                throw new ArgumentException("at most 13 characters", "code");
            if (version != null && version.Length > 4)
                throw new ArgumentException("at most four parts", "version");
            Context context = Create();
            context.nIdNumber = number;
            context.szIdCode = code ?? "";
            if (version != null) Array.Copy(version, context.adwVersion, version.Length);
            context.guidApplication = application;
            return context;
        }
    }

    /// <summary>The flat functions as the library exports them.</summary>
    public static class Native
    {
        public const string Library = "ETabul";
        private const CallingConvention Convention = CallingConvention.Winapi;

        [DllImport(Library, CallingConvention = Convention)]
        public static extern SessionHandle TBL_Init([In] ref Context context);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_Exit(IntPtr session);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int TBL_Flush(SessionHandle session);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int TBL_Reset(SessionHandle session, [In] ref Context context);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int TBL_ResetDB(SessionHandle session, string name, byte[] id);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_Log(SessionHandle session, int id);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_LogArgs(SessionHandle session, int id, string text);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_LogDictionnary(SessionHandle session, int id, IntPtr values);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_LogDateArgs(SessionHandle session, [In] ref TabulDate date,
                                                  short usage, int id, string text);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_LogDateDictionnary(SessionHandle session,
                                                         [In] ref TabulDate date, short usage,
                                                         int id, IntPtr values);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_LogDurationsArgs(SessionHandle session,
                                                       [In] ref TabulDate date, short usage,
                                                       short load, short save, int id,
                                                       string text);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_LogDurationsDictionnary(SessionHandle session,
                                                              [In] ref TabulDate date,
                                                              short usage, short load,
                                                              short save, int id, IntPtr values);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_IncCounterArgs(SessionHandle session, int id, string text);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_IncCounterDictionnary(SessionHandle session, int id,
                                                            IntPtr values);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_IncCounterValueArgs(SessionHandle session, int id,
                                                          uint value, string text);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_IncCounterValueDictionnary(SessionHandle session, int id,
                                                                 uint value, IntPtr values);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_Assert(SessionHandle session, int condition, int id,
                                             string text);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_AssertFile(SessionHandle session, int condition, int id,
                                                 string text1, string text2, string text3,
                                                 ulong size, byte[] data);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr TBL_AllocSnapshot(SessionHandle session, int force);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_SetSnapshotValue(SnapshotHandle snapshot, string name,
                                                       uint value);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern uint TBL_FreeSnapshot(IntPtr snapshot);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr TBL_AllocDictionnary();
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern void TBL_SetValue(IntPtr values, string key, string value);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void TBL_FreeDictionnary(IntPtr values);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern uint TBL_GetVersion();
    }

    /// <summary>A session handle. The runtime keeps it alive during every
    /// call that takes it, so TBL_Exit runs only once no call uses it, even
    /// when another thread disposes the session meanwhile.</summary>
    public sealed class SessionHandle : SafeHandle
    {
        public SessionHandle() : base(IntPtr.Zero, true) {}
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.TBL_Exit(handle);
            return true;
        }
    }

    /// <summary>A snapshot handle. It holds its session's handle until it is
    /// freed, so a snapshot is always freed before its session ends.</summary>
    public sealed class SnapshotHandle : SafeHandle
    {
        private readonly SessionHandle m_session;

        internal SnapshotHandle(IntPtr snapshot, SessionHandle session)
            : base(IntPtr.Zero, true)
        {
            bool added = false;
            session.DangerousAddRef(ref added);
            m_session = session;
            SetHandle(snapshot);
        }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.TBL_FreeSnapshot(handle);
            m_session.DangerousRelease();
            return true;
        }
    }

    /// <summary>Named values for this week's snapshot file, written once the
    /// snapshot is disposed (at the latest when its session stops).</summary>
    public sealed class Snapshot : IDisposable
    {
        private readonly SnapshotHandle m_handle;

        internal Snapshot(SnapshotHandle handle) { m_handle = handle; }

        /// <summary>Queues one value. ObjectDisposedException once disposed.</summary>
        public void SetValue(string name, uint value)
        {
            Native.TBL_SetSnapshotValue(m_handle, name, value);
        }

        public void Dispose() { m_handle.Dispose(); }
    }

    /// <summary>One logging session: TBL_Init when made, TBL_Exit on Dispose
    /// (or Stop). Calls after that throw ObjectDisposedException; calls from
    /// several threads at once are safe. Ids are the event's numbers;
    /// durations are 0 to 32767 seconds, or a whole number of hours up to
    /// 32768.</summary>
    public sealed class Session : IDisposable
    {
        private readonly SessionHandle m_handle;
        private readonly List<Snapshot> m_snapshots = new List<Snapshot>();

        public Session(Context context)
        {
            m_handle = Native.TBL_Init(ref context);
            if (m_handle.IsInvalid) throw new InvalidOperationException("TBL_Init returned no session");
        }

        /// <summary>The loaded library's version: major, minor, patch.</summary>
        public static Version LibraryVersion
        {
            get
            {
                uint packed = Native.TBL_GetVersion();
                return new Version((int)(packed >> 16), (int)((packed >> 8) & 0xFF),
                                   (int)(packed & 0xFF));
            }
        }

        /// <summary>A duration in the library's 16-bit form.</summary>
        public static short Span(TimeSpan span)
        {
            if (span < TimeSpan.Zero) throw new ArgumentOutOfRangeException("span", "negative");
            if (span.TotalSeconds < 32768) return (short)(long)span.TotalSeconds;
            long hours = (long)Math.Round(span.TotalHours, MidpointRounding.AwayFromZero);
            if (hours > 32768) throw new ArgumentOutOfRangeException("span", "at most 32768 hours");
            return (short)-hours;
        }

        public void Log(int id) { Native.TBL_Log(m_handle, id); }
        public void Log(int id, string text) { Native.TBL_LogArgs(m_handle, id, text); }
        public void Log(int id, IDictionary<string, string> values)
        {
            WithDictionary(values, d => Native.TBL_LogDictionnary(m_handle, id, d));
        }
        public void Log(int id, string text, DateTime date, TimeSpan usage)
        {
            TabulDate when = new TabulDate(date);
            Native.TBL_LogDateArgs(m_handle, ref when, Span(usage), id, text);
        }
        public void Log(int id, IDictionary<string, string> values, DateTime date, TimeSpan usage)
        {
            TabulDate when = new TabulDate(date);
            short u = Span(usage);
            WithDictionary(values, d => Native.TBL_LogDateDictionnary(m_handle, ref when, u, id, d));
        }
        public void Log(int id, string text, DateTime date, TimeSpan usage, TimeSpan load,
                        TimeSpan save)
        {
            TabulDate when = new TabulDate(date);
            Native.TBL_LogDurationsArgs(m_handle, ref when, Span(usage), Span(load), Span(save),
                                        id, text);
        }
        public void Log(int id, IDictionary<string, string> values, DateTime date, TimeSpan usage,
                        TimeSpan load, TimeSpan save)
        {
            TabulDate when = new TabulDate(date);
            short u = Span(usage), l = Span(load), s = Span(save);
            WithDictionary(values, d => Native.TBL_LogDurationsDictionnary(m_handle, ref when, u,
                                                                           l, s, id, d));
        }

        public void IncCounter(int id, string text = null)
        {
            Native.TBL_IncCounterArgs(m_handle, id, text);
        }
        public void IncCounter(int id, IDictionary<string, string> values)
        {
            WithDictionary(values, d => Native.TBL_IncCounterDictionnary(m_handle, id, d));
        }
        public void IncCounter(int id, uint value, string text)
        {
            Native.TBL_IncCounterValueArgs(m_handle, id, value, text);
        }
        public void IncCounter(int id, uint value, IDictionary<string, string> values)
        {
            WithDictionary(values, d => Native.TBL_IncCounterValueDictionnary(m_handle, id, value, d));
        }

        /// <summary>When condition is false: records error id and writes
        /// everything pending at once.</summary>
        public void Assert(bool condition, int id, string text)
        {
            Native.TBL_Assert(m_handle, condition ? 1 : 0, id, text);
        }
        public void Assert(bool condition, int id, string text1, string text2, string text3,
                           byte[] data)
        {
            Native.TBL_AssertFile(m_handle, condition ? 1 : 0, id, text1, text2, text3,
                                  data == null ? 0UL : (ulong)data.LongLength, data);
        }

        /// <summary>False when a record was lost since the previous flush.</summary>
        public bool Flush() { return Native.TBL_Flush(m_handle) != 0; }

        /// <summary>Replaces the whole context record.</summary>
        public void Reset(Context context) { Native.TBL_Reset(m_handle, ref context); }

        /// <summary>Changes the database name and 16-byte identifier; null
        /// leaves one as it is.</summary>
        public void ResetDatabase(string name, byte[] id)
        {
            if (id != null && id.Length != 16) throw new ArgumentException("16 bytes", "id");
            Native.TBL_ResetDB(m_handle, name, id);
        }

        /// <summary>This week's snapshot, or null when the library grants
        /// none (this week's file exists and force is false, or logging is
        /// switched off).</summary>
        public Snapshot AllocSnapshot(bool force)
        {
            bool added = false;
            m_handle.DangerousAddRef(ref added);  // ObjectDisposedException once stopped
            try
            {
                IntPtr raw = Native.TBL_AllocSnapshot(m_handle, force ? 1 : 0);
                if (raw == IntPtr.Zero) return null;
                Snapshot snapshot = new Snapshot(new SnapshotHandle(raw, m_handle));
                lock (m_snapshots) m_snapshots.Add(snapshot);
                return snapshot;
            }
            finally
            {
                m_handle.DangerousRelease();
            }
        }

        /// <summary>Frees the open snapshots, writes the end record and
        /// everything pending, and ends the session. Twice does nothing.</summary>
        public void Stop() { Dispose(); }

        public void Dispose()
        {
            lock (m_snapshots)
            {
                foreach (Snapshot snapshot in m_snapshots) snapshot.Dispose();
                m_snapshots.Clear();
            }
            m_handle.Dispose();
        }

        private static void WithDictionary(IDictionary<string, string> values, Action<IntPtr> call)
        {
            if (values == null) throw new ArgumentNullException("values");
            IntPtr dictionary = Native.TBL_AllocDictionnary();
            try
            {
                foreach (KeyValuePair<string, string> pair in values)
                    Native.TBL_SetValue(dictionary, pair.Key, pair.Value);
                call(dictionary);
            }
            finally
            {
                Native.TBL_FreeDictionnary(dictionary);
            }
        }
    }
}
