// .NET binding of libvelmora: AVI files from the frame packets and recording
// files of a digital video recorder.
//
// NativeMethods declares the ten C exports of velmora.h as they are called:
// stdcall, narrow (ANSI) strings, from the library named "velmora", which is
// velmora.dll on Windows and libvelmora.so on Linux (Mono). Above them, the
// same small layer as the Python module:
//
//   VelmoraLibrary.Convert(src, dst, aac, progress)  converts a recording file
//                                                    and waits for the result;
//   new Recorder(path)                               records live frame packets;
//   new Creator()                                    one creator, for the rest.
//
// A result other than success throws VelmoraException with the library's
// value in Status and its name from velmora.h in Name; a conversion that
// fails on its way throws the subclass ConversionException.
using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Velmora
{
    /// <summary>Results of the exports (RZ_OK, RZ_ERR_..., RZ_STOP_INCOMPLETE).
    /// Several causes share a value; each export names its own.</summary>
    public enum Result
    {
        Ok = 0,
        NoCreator = -1,
        NoInput = -1,
        OpenOutput = -2,
        Refused = -2,
        NoMemory = -3,
        TableFull = -4,
        TooLarge = -5,
        WriteFailed = -6,
        BadArgument = -99,
        StopIncomplete = 1,
    }

    /// <summary>Values of RZ_AVIGetSwitchPercent besides the progress 0..99.</summary>
    public enum Status
    {
        Done = 100,
        NoInput = -1,
        NoOutput = -2,
        NoMemory = -3,
        NoPacket = -4,
        SizeLimit = -5,
        WriteFailed = -6,
    }

    /// <summary>Audio modes of a creator, and the large-file bit added to them.</summary>
    [Flags]
    public enum AudioMode
    {
        Keep = 0,
        Aac = 1,
        LargeFiles = 0x100,
    }

    /// <summary>The ten exports of velmora.h.</summary>
    /// <remarks>Paths go to the library in the ANSI code page. Without best fit and with
    /// ThrowOnUnmappableChar, a name with a character that the code page lacks throws
    /// ArgumentException instead of turning into a look-alike name of another file.</remarks>
    public static class NativeMethods
    {
        public const string Library = "velmora";

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVICreatorInit();

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVICreatorCreate();

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVICreatorCreateEx(int nAudioMode);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVICreatorDelete(int hCreator);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVICreatorCleanup();

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVIStartRecord(int hCreator, string szAviPath);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVIPutData(int hCreator, byte[] pPacket, int nPacketLen);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVIStopRecord(int hCreator);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_KVFtoAVI(int hCreator, string szKvfPath, string szAviPath);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
            BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int RZ_AVIGetSwitchPercent(int hCreator);
    }

    /// <summary>A result of the library other than success.</summary>
    public class VelmoraException : Exception
    {
        public VelmoraException(string operation, int status, string name)
            : base(operation + ": " + name + " (" + status + ")")
        {
            Operation = operation;
            Status = status;
            Name = name;
        }

        /// <summary>The export that gave the result.</summary>
        public string Operation { get; private set; }

        /// <summary>The value the library returned.</summary>
        public int Status { get; private set; }

        /// <summary>Its name in velmora.h: RZ_ERR_OPEN_OUTPUT, RZ_STATUS_NO_PACKET, ...</summary>
        public string Name { get; private set; }
    }

    /// <summary>A conversion that ended with a negative status (RZ_STATUS_...).</summary>
    public class ConversionException : VelmoraException
    {
        public ConversionException(int status, string name)
            : base("RZ_AVIGetSwitchPercent", status, name)
        {
        }
    }

    /// <summary>The names of the results, export by export.</summary>
    internal static class Names
    {
        internal static string Create(int result)
        {
            switch (result)
            {
                case -3: return "RZ_ERR_NO_MEMORY";
                case -4: return "RZ_ERR_TABLE_FULL";
                default: return "unknown result";
            }
        }

        internal static string StartRecord(int result)
        {
            switch (result)
            {
                case -1: return "RZ_ERR_NO_CREATOR";
                case -2: return "RZ_ERR_OPEN_OUTPUT";
                case -99: return "RZ_ERR_BAD_ARGUMENT";
                default: return "unknown result";
            }
        }

        internal static string Put(int result)
        {
            switch (result)
            {
                case -1: return "RZ_ERR_NO_CREATOR";
                case -5: return "RZ_ERR_TOO_LARGE";
                case -6: return "RZ_ERR_WRITE_FAILED";
                case -99: return "RZ_ERR_BAD_ARGUMENT";
                default: return "unknown result";
            }
        }

        internal static string Stop(int result)
        {
            switch (result)
            {
                case 1: return "RZ_STOP_INCOMPLETE";
                case -1: return "RZ_ERR_NO_CREATOR";
                default: return "unknown result";
            }
        }

        // -1 is also RZ_ERR_NO_CREATOR; a Creator never passes a free slot.
        internal static string Convert(int result)
        {
            switch (result)
            {
                case -1: return "RZ_ERR_NO_INPUT";
                case -2: return "RZ_ERR_REFUSED";
                case -5: return "RZ_ERR_TOO_LARGE";
                case -99: return "RZ_ERR_BAD_ARGUMENT";
                default: return "unknown result";
            }
        }

        internal static string ConversionStatus(int status)
        {
            switch (status)
            {
                case -1: return "RZ_STATUS_NO_INPUT";
                case -2: return "RZ_STATUS_NO_OUTPUT";
                case -3: return "RZ_STATUS_NO_MEMORY";
                case -4: return "RZ_STATUS_NO_PACKET";
                case -5: return "RZ_STATUS_SIZE_LIMIT";
                case -6: return "RZ_STATUS_WRITE_FAILED";
                default: return "unknown status";
            }
        }
    }

    /// <summary>One creator of the library, deleted by Dispose (which waits for
    /// a running conversion to end).</summary>
    public sealed class Creator : IDisposable
    {
        // -1 until the library gave a handle, and again once it is deleted.
        private int m_hCreator = -1;

        public Creator(bool aac = false, bool largeFiles = false)
        {
            AudioMode mode = (aac ? AudioMode.Aac : AudioMode.Keep) | (largeFiles ? AudioMode.LargeFiles : 0);
            int handle = NativeMethods.RZ_AVICreatorCreateEx((int)mode);
            if (handle < 0)
                throw new VelmoraException("RZ_AVICreatorCreateEx", handle, Names.Create(handle));
            m_hCreator = handle;
        }

        ~Creator()
        {
            // A creator dropped without Dispose still gives its slot back.
            Close();
        }

        public int Handle
        {
            get
            {
                if (m_hCreator < 0)
                    throw new ObjectDisposedException("Creator");
                return m_hCreator;
            }
        }

        public bool IsClosed { get { return m_hCreator < 0; } }

        /// <summary>Opens the output file of a live recording.</summary>
        public void StartRecord(string path)
        {
            int result = NativeMethods.RZ_AVIStartRecord(Handle, path);
            if (result != 0)
                throw new VelmoraException("RZ_AVIStartRecord", result, Names.StartRecord(result));
        }

        /// <summary>Writes one frame packet. The buffer must hold the whole packet
        /// that its header describes: the library reads as far as the header says.</summary>
        public void Put(byte[] packet)
        {
            if (packet == null)
                throw new ArgumentNullException("packet");
            long needed = Packet.Length(packet);
            if (packet.Length < needed)
                throw new ArgumentException("the packet header describes " + needed +
                                            " bytes, the buffer holds " + packet.Length, "packet");
            int result = NativeMethods.RZ_AVIPutData(Handle, packet, packet.Length);
            if (result != 0)
                throw new VelmoraException("RZ_AVIPutData", result, Names.Put(result));
        }

        /// <summary>Completes the recording's file and closes it; throws with
        /// RZ_STOP_INCOMPLETE when its headers or index could not be written.</summary>
        public void StopRecord()
        {
            int result = NativeMethods.RZ_AVIStopRecord(Handle);
            if (result != 0)
                throw new VelmoraException("RZ_AVIStopRecord", result, Names.Stop(result));
        }

        /// <summary>Starts converting a recording file on the library's worker thread.</summary>
        public void StartConversion(string src, string dst)
        {
            int result = NativeMethods.RZ_KVFtoAVI(Handle, src, dst);
            if (result != 0)
                throw new VelmoraException("RZ_KVFtoAVI", result, Names.Convert(result));
        }

        /// <summary>0..99 while converting, 100 when done, or a negative status.</summary>
        public int Percent()
        {
            return NativeMethods.RZ_AVIGetSwitchPercent(Handle);
        }

        public void Dispose()
        {
            Close();
            GC.SuppressFinalize(this);
        }

        private void Close()
        {
            int handle = Interlocked.Exchange(ref m_hCreator, -1);
            if (handle >= 0)
                NativeMethods.RZ_AVICreatorDelete(handle);
        }
    }

    /// <summary>A live recording into one AVI file: Put for each frame packet,
    /// Stop to complete the file; Dispose stops it.</summary>
    public sealed class Recorder : IDisposable
    {
        private readonly Creator m_Creator;
        private bool m_bRecording;

        public Recorder(string path, bool aac = false, bool largeFiles = false)
        {
            Path = path;
            m_Creator = new Creator(aac, largeFiles);
            try
            {
                m_Creator.StartRecord(path);
            }
            catch
            {
                m_Creator.Dispose();
                throw;
            }
            m_bRecording = true;
        }

        public string Path { get; private set; }

        public bool IsRecording { get { return m_bRecording; } }

        public void Put(byte[] packet)
        {
            if (!m_bRecording)
                throw new InvalidOperationException("the recording is stopped");
            m_Creator.Put(packet);
        }

        /// <summary>Completes and closes the file, then gives the creator back.
        /// Throws with RZ_STOP_INCOMPLETE when the headers or the index could not
        /// be written (a recording without packets, or a failed write).</summary>
        public void Stop()
        {
            if (!m_bRecording)
                return;
            m_bRecording = false;
            try
            {
                m_Creator.StopRecord();
            }
            finally
            {
                m_Creator.Dispose();
            }
        }

        /// <summary>Stops the recording; a failed stop is not thrown from here
        /// (call Stop to learn of it).</summary>
        public void Dispose()
        {
            try
            {
                Stop();
            }
            catch (VelmoraException)
            {
            }
        }
    }

    /// <summary>The frame packet's 32-byte header, as far as its length goes.</summary>
    public static class Packet
    {
        public const int HeaderSize = 32;

        /// <summary>The length of a frame packet as its header describes it: the
        /// header, the audio sub-frames before and after the video, the video.</summary>
        public static long Length(byte[] packet)
        {
            if (packet.Length < HeaderSize)
                throw new ArgumentException("a frame packet has a " + HeaderSize + "-byte header, not " +
                                            packet.Length + " bytes", "packet");
            long videoLen = BitConverter.ToUInt32(packet, 20);
            int after = packet[24];
            int before = packet[25];
            int subFrameLen = BitConverter.ToUInt16(packet, 26);
            return HeaderSize + (long)(before + after) * subFrameLen + videoLen;
        }
    }

    /// <summary>Conversion of a whole recording file.</summary>
    public static class VelmoraLibrary
    {
        /// <summary>Converts the KVF recording file src to the AVI file dst and
        /// returns when it is complete; aac re-encodes the audio to AAC.
        /// progress(percent) is called each time the percentage changes, last
        /// with 100. A conversion that cannot start throws VelmoraException, one
        /// that fails ConversionException, each with the status and its name.</summary>
        public static void Convert(string src, string dst, bool aac = false, Action<int> progress = null)
        {
            using (var creator = new Creator(aac))
            {
                creator.StartConversion(src, dst);
                int shown = int.MinValue;
                while (true)
                {
                    int status = creator.Percent();
                    if (status < 0)
                        throw new ConversionException(status, Names.ConversionStatus(status));
                    if (progress != null && status != shown)
                    {
                        progress(status);
                        shown = status;
                    }
                    if (status >= (int)Status.Done)
                        return;
                    Thread.Sleep(20);
                }
            }
        }
    }
}
