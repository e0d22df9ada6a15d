// Tests of the .NET binding, run with Mono against libvelmora:
//   mono VelmoraTests.exe OUTDIR SAMPLE.kvf CLIP.h264
// CLIP.h264 is an H.264 stream (Annex B) with an access unit delimiter in
// front of each picture, as a recorder sends it: the live recording puts one
// picture into each frame packet.
// Each test prints its name and "ok" or what failed; the exit status is the
// number of failures. OUTDIR keeps the AVI files for the checks that follow
// (tests/run.sh compares and probes them).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using Velmora;

internal static class VelmoraTests
{
    private static string s_OutDir;
    private static string s_Sample;
    private static string s_Clip;

    private static void Check(bool condition, string what)
    {
        if (!condition)
            throw new Exception(what);
    }

    // The exception that action throws, of type T; fails when it throws none.
    private static T Throws<T>(Action action) where T : Exception
    {
        try
        {
            action();
        }
        catch (T e)
        {
            return e;
        }
        throw new Exception("no " + typeof(T).Name + " thrown");
    }

    private static bool IsAvi(string path)
    {
        byte[] head = new byte[12];
        using (var file = File.OpenRead(path))
        {
            if (file.Read(head, 0, 12) != 12)
                return false;
        }
        return System.Text.Encoding.ASCII.GetString(head, 0, 4) == "RIFF" &&
               System.Text.Encoding.ASCII.GetString(head, 8, 4) == "AVI ";
    }

    // The pictures of an H.264 stream: it cut in front of each access unit
    // delimiter (00 00 00 01 09).
    private static List<byte[]> SplitPictures(byte[] stream)
    {
        var starts = new List<int>();
        for (int i = 0; i + 4 < stream.Length; ++i)
        {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
                (stream[i + 4] & 0x1F) == 9)
                starts.Add(i);
        }
        starts.Add(stream.Length);
        var pictures = new List<byte[]>();
        for (int k = 0; k + 1 < starts.Count; ++k)
        {
            var picture = new byte[starts[k + 1] - starts[k]];
            Array.Copy(stream, starts[k], picture, 0, picture.Length);
            pictures.Add(picture);
        }
        return pictures;
    }

    // Bytes that look like an H.264 access unit, for packets that no player
    // decodes: an SPS-led one every 25th frame.
    private static byte[] FakePicture(int index)
    {
        var video = new byte[600];
        video[3] = 1; // 00 00 00 01
        video[4] = (byte)(index % 25 == 0 ? 0x67 : 0x41);
        for (int k = 5; k < video.Length; ++k)
            video[k] = (byte)((index * 7 + k) % 251 + 1);
        return video;
    }

    // A frame packet: the 32-byte header, the leading A-law sub-frames (40 ms
    // each), the video and no sub-frame after it.
    private static byte[] MakePacket(byte[] video, int subFrames)
    {
        const int subFrameLen = 4 + 320; // 00 01 N 00, then 320 samples
        int videoLen = video.Length;
        var packet = new byte[32 + subFrames * subFrameLen + videoLen];
        BitConverter.GetBytes(0x02000000u).CopyTo(packet, 0);
        BitConverter.GetBytes((uint)packet.Length).CopyTo(packet, 4);
        BitConverter.GetBytes(1u).CopyTo(packet, 12); // index mark
        BitConverter.GetBytes((uint)videoLen).CopyTo(packet, 20);
        packet[25] = (byte)subFrames; // sub-frames before the video
        BitConverter.GetBytes((ushort)(subFrames == 0 ? 0 : subFrameLen)).CopyTo(packet, 26);
        packet[28] = (byte)(subFrames == 0 ? 0 : 1); // A-law
        int pos = 32;
        for (int s = 0; s < subFrames; ++s, pos += subFrameLen)
        {
            packet[pos + 1] = 1;
            packet[pos + 2] = 160; // 160 words
            for (int k = 4; k < subFrameLen; ++k)
                packet[pos + k] = 0xD5; // A-law silence
        }
        video.CopyTo(packet, pos);
        return packet;
    }

    // A recording file: the 88-byte header (frame rate, width, height, type
    // code), then the packets back to back.
    private static string MakeRecording(string name, int frameRate, int packets)
    {
        string path = Path.Combine(s_OutDir, name);
        using (var file = File.Create(path))
        {
            var header = new byte[88];
            BitConverter.GetBytes((ushort)frameRate).CopyTo(header, 0);
            BitConverter.GetBytes((ushort)352).CopyTo(header, 2);
            BitConverter.GetBytes((ushort)288).CopyTo(header, 4);
            BitConverter.GetBytes((ushort)11).CopyTo(header, 6);
            file.Write(header, 0, header.Length);
            for (int i = 0; i < packets; ++i)
            {
                byte[] packet = MakePacket(FakePicture(i), 1);
                file.Write(packet, 0, packet.Length);
            }
        }
        return path;
    }

    private static void ConvertsTheSampleWithItsProgress()
    {
        var seen = new List<int>();
        string avi = Path.Combine(s_OutDir, "sample.avi");
        VelmoraLibrary.Convert(s_Sample, avi, false, seen.Add);
        Check(seen.Count > 0 && seen[seen.Count - 1] == 100, "the progress does not end with 100");
        for (int i = 1; i < seen.Count; ++i)
            Check(seen[i] > seen[i - 1], "the progress goes " + seen[i - 1] + ", " + seen[i]);
        Check(IsAvi(avi), avi + " is not an AVI file");
    }

    private static void ConvertsToAac()
    {
        string avi = Path.Combine(s_OutDir, "sample-aac.avi");
        VelmoraLibrary.Convert(s_Sample, avi, true);
        Check(IsAvi(avi), avi + " is not an AVI file");
    }

    private static void ConversionFailuresThrowTheStatusAndItsName()
    {
        string refused = MakeRecording("refused.kvf", 99, 3);
        string empty = MakeRecording("empty.kvf", 25, 0);
        var cases = new[]
        {
            new { Src = Path.Combine(s_OutDir, "missing.kvf"), Dst = "missing.avi", Status = -1,
                  Name = "RZ_ERR_NO_INPUT", Conversion = false },
            new { Src = refused, Dst = "refused.avi", Status = -2, Name = "RZ_ERR_REFUSED", Conversion = false },
            new { Src = refused, Dst = refused, Status = -99, Name = "RZ_ERR_BAD_ARGUMENT", Conversion = false },
            new { Src = empty, Dst = "empty.avi", Status = -4, Name = "RZ_STATUS_NO_PACKET", Conversion = true },
        };
        foreach (var c in cases)
        {
            string dst = Path.IsPathRooted(c.Dst) ? c.Dst : Path.Combine(s_OutDir, c.Dst);
            var e = Throws<VelmoraException>(() => VelmoraLibrary.Convert(c.Src, dst));
            Check(e.Status == c.Status && e.Name == c.Name,
                  Path.GetFileName(c.Src) + ": " + e.Message + ", not " + c.Name);
            Check((e is ConversionException) == c.Conversion, e.GetType().Name + " for " + c.Name);
        }
        Check(!File.Exists(Path.Combine(s_OutDir, "empty.avi")), "a conversion without packets left its output");
    }

    private static void RecordsGeneratedPackets()
    {
        string avi = Path.Combine(s_OutDir, "live.avi");
        List<byte[]> pictures = SplitPictures(File.ReadAllBytes(s_Clip));
        Check(pictures.Count == 50, "the clip holds " + pictures.Count + " pictures, not 50");
        using (var recorder = new Recorder(avi))
        {
            foreach (byte[] picture in pictures)
                recorder.Put(MakePacket(picture, 1));
        }
        Check(IsAvi(avi), avi + " is not an AVI file");
    }

    private static void RecorderFailuresThrowTheirNames()
    {
        // A recording without a packet cannot be completed.
        var recorder = new Recorder(Path.Combine(s_OutDir, "nothing.avi"));
        var e = Throws<VelmoraException>(recorder.Stop);
        Check(e.Status == 1 && e.Name == "RZ_STOP_INCOMPLETE", e.Message);

        string nowhere = Path.Combine(s_OutDir, "no-such-folder", "live.avi");
        e = Throws<VelmoraException>(() => new Recorder(nowhere));
        Check(e.Status == -2 && e.Name == "RZ_ERR_OPEN_OUTPUT", e.Message);
    }

    private static void RefusesAPacketShorterThanItsHeaderSays()
    {
        using (var creator = new Creator())
        {
            creator.StartRecord(Path.Combine(s_OutDir, "short.avi"));
            byte[] packet = MakePacket(FakePicture(0), 1);
            Array.Resize(ref packet, packet.Length - 1);
            Throws<ArgumentException>(() => creator.Put(packet));
            Throws<ArgumentException>(() => creator.Put(new byte[31]));
        }
    }

    private static void DisposeGivesTheSlotBack()
    {
        int first;
        using (var creator = new Creator())
            first = creator.Handle;
        // The failed recorder above and this one leave no creator behind.
        using (var creator = new Creator())
            Check(creator.Handle == first, "handle " + creator.Handle + " after " + first);
        var closed = new Creator();
        closed.Dispose();
        Check(closed.IsClosed, "a disposed creator is not closed");
        Throws<ObjectDisposedException>(() => closed.Percent());
    }

    // The handle that the next creator gets.
    private static int NextHandle()
    {
        using (var creator = new Creator())
            return creator.Handle;
    }

    private static void RecordOnePacket(Creator creator, string name)
    {
        string avi = Path.Combine(s_OutDir, name);
        creator.StartRecord(avi);
        creator.Put(MakePacket(FakePicture(0), 1));
        creator.StopRecord();
        Check(IsAvi(avi), avi + " is not an AVI file");
    }

    // Runs a creator's finalizer on this thread, as the runtime's finalizer
    // thread would once the creator is garbage. (Waiting for the collector
    // proves nothing here: Mono scans stacks conservatively, and a stale slot
    // may keep the creator alive.)
    private static void Finalize(Creator creator)
    {
        MethodInfo finalizer = typeof(Creator).GetMethod("Finalize", BindingFlags.Instance | BindingFlags.NonPublic);
        finalizer.Invoke(creator, null);
        GC.SuppressFinalize(creator);
    }

    private static void ACreatorFromBeforeACleanupLeavesTheNewOneAlone()
    {
        var empties = new[]
        {
            new { Name = "VelmoraLibrary.Cleanup", Empty = (Action)VelmoraLibrary.Cleanup },
            new { Name = "RZ_AVICreatorCleanup", Empty = (Action)(() => NativeMethods.RZ_AVICreatorCleanup()) },
            new { Name = "RZ_AVICreatorInit", Empty = (Action)(() => NativeMethods.RZ_AVICreatorInit()) },
        };
        foreach (var empty in empties)
        {
            foreach (bool finalized in new[] { false, true })
            {
                string how = empty.Name + (finalized ? ", then finalized" : ", then disposed");
                var old = new Creator();
                int handle = old.Handle;
                empty.Empty();
                Check(old.IsClosed, how + ": the old creator is not closed");
                Throws<ObjectDisposedException>(() => old.Percent());
                using (var fresh = new Creator())
                {
                    Check(fresh.Handle == handle, how + ": the new creator has handle " + fresh.Handle);
                    if (finalized)
                    {
                        Finalize(old);
                        Thread.Sleep(100); // time for a delete handed to the thread pool
                    }
                    else
                        old.Dispose();
                    Check(fresh.Percent() == 0, how + ": the new creator is gone");
                    RecordOnePacket(fresh, "after-cleanup.avi");
                }
            }
        }
    }

    private static void ARecorderCutByACleanupDisposesWithACompleteFile()
    {
        string avi = Path.Combine(s_OutDir, "cut-by-cleanup.avi");
        var recorder = new Recorder(avi);
        for (int i = 0; i < 3; ++i)
            recorder.Put(MakePacket(FakePicture(i), 1));
        VelmoraLibrary.Cleanup();
        recorder.Dispose(); // the cleanup completed the file: nothing to throw
        Check(!recorder.IsRecording, "the recorder still records");
        Check(IsAvi(avi), avi + " is not an AVI file");
    }

    // A recording of 4 GiB that takes the worker a while: one packet, then a
    // hole of zeros (sparse on disk) that it searches through for packets,
    // for a second or more even where the machine is fast.
    private static string MakeSlowRecording()
    {
        string path = MakeRecording("slow.kvf", 25, 1);
        using (var file = new FileStream(path, FileMode.Open))
            file.SetLength(4L << 30);
        return path;
    }

    private static void TheFinalizerDoesNotWaitForAConversion()
    {
        string slow = MakeSlowRecording();
        try
        {
            var creator = new Creator();
            int handle = creator.Handle;
            creator.StartConversion(slow, Path.Combine(s_OutDir, "dropped.avi"));
            Finalize(creator);
            // The finalizer has returned and the conversion goes on: its creator
            // is still there, to be deleted once the conversion ends.
            int percent = NativeMethods.RZ_AVIGetSwitchPercent(handle);
            Check(percent >= 0 && percent < 100,
                  "the finalizer waited for the conversion: the creator gives " + percent);
            var watch = Stopwatch.StartNew();
            while (NativeMethods.RZ_AVIGetSwitchPercent(handle) != -1 && watch.ElapsedMilliseconds < 30000)
                Thread.Sleep(10);
            Check(NativeMethods.RZ_AVIGetSwitchPercent(handle) == -1,
                  "the dropped creator is never deleted");
        }
        finally
        {
            File.Delete(slow);
        }
    }

    private static void PathsTheLibraryWouldReadOtherwiseAreRefused()
    {
        string cut = Path.Combine(s_OutDir, "cut");
        string withNul = cut + "\0rest.avi";
        string surrogate = Path.Combine(s_OutDir, "lone\uD800.avi");
        var calls = new[]
        {
            new { Name = "StartRecord with a NUL", Call = (Action)(() => { using (var c = new Creator()) c.StartRecord(withNul); }) },
            new { Name = "Recorder with a NUL", Call = (Action)(() => new Recorder(withNul).Dispose()) },
            new { Name = "Convert to a NUL path", Call = (Action)(() => VelmoraLibrary.Convert(s_Sample, withNul)) },
            new { Name = "Convert from a NUL path", Call = (Action)(() => VelmoraLibrary.Convert(s_Sample + "\0x", cut)) },
            new { Name = "StartConversion with a NUL", Call = (Action)(() => { using (var c = new Creator()) c.StartConversion(s_Sample, withNul); }) },
            new { Name = "StartRecord with a lone surrogate", Call = (Action)(() => { using (var c = new Creator()) c.StartRecord(surrogate); }) },
            new { Name = "StartRecord with null", Call = (Action)(() => { using (var c = new Creator()) c.StartRecord(null); }) },
        };
        int next = NextHandle();
        foreach (var call in calls)
        {
            Throws<ArgumentException>(call.Call);
            Check(!File.Exists(cut), call.Name + ": the file before the NUL was written");
            Check(Directory.GetFiles(s_OutDir, "lone*").Length == 0, call.Name + ": a look-alike file was written");
        }
        Check(NextHandle() == next, "a refused path left a creator behind");
    }

    private static void TheDeclarationsRefuseUnmappableCharacters()
    {
        // On Windows the strings go in the ANSI code page; best fit would turn
        // a character it lacks into a look-alike, another file.
        int seen = 0;
        foreach (MethodInfo method in typeof(NativeMethods).GetMethods(BindingFlags.Static | BindingFlags.Public |
                                                                       BindingFlags.NonPublic))
        {
            var import = (DllImportAttribute)Attribute.GetCustomAttribute(method, typeof(DllImportAttribute));
            if (import == null)
                continue;
            ++seen;
            Check(import.Value == NativeMethods.Library && import.CallingConvention == CallingConvention.StdCall,
                  method.Name + " is declared from " + import.Value + ", " + import.CallingConvention);
            Check(!import.BestFitMapping && import.ThrowOnUnmappableChar,
                  method.Name + " maps unmappable characters to look-alikes");
        }
        Check(seen == 10, seen + " exports declared, not the ten of velmora.h");
    }

    private static void DisposeThrowsAFailedStopAndGivesTheCreatorBack()
    {
        int next = NextHandle();
        string avi = Path.Combine(s_OutDir, "dispose-nothing.avi");
        var e = Throws<VelmoraException>(() =>
        {
            using (new Recorder(avi))
            {
                // no packet: the file cannot be completed
            }
        });
        Check(e.Status == 1 && e.Name == "RZ_STOP_INCOMPLETE", e.Message);
        Check(NextHandle() == next, "the failed stop left its creator behind");

        // Once stopped, Dispose has nothing more to say.
        var recorder = new Recorder(avi);
        Throws<VelmoraException>(recorder.Stop);
        recorder.Dispose();
    }

    private static int Main(string[] args)
    {
        if (args.Length != 3)
        {
            Console.Error.WriteLine("usage: VelmoraTests.exe OUTDIR SAMPLE.kvf CLIP.h264");
            return 2;
        }
        s_OutDir = args[0];
        s_Sample = args[1];
        s_Clip = args[2];
        Directory.CreateDirectory(s_OutDir);
        var tests = new Action[]
        {
            ConvertsTheSampleWithItsProgress, ConvertsToAac, ConversionFailuresThrowTheStatusAndItsName,
            RecordsGeneratedPackets, RecorderFailuresThrowTheirNames, RefusesAPacketShorterThanItsHeaderSays,
            DisposeGivesTheSlotBack, ACreatorFromBeforeACleanupLeavesTheNewOneAlone,
            ARecorderCutByACleanupDisposesWithACompleteFile, TheFinalizerDoesNotWaitForAConversion,
            PathsTheLibraryWouldReadOtherwiseAreRefused, TheDeclarationsRefuseUnmappableCharacters,
            DisposeThrowsAFailedStopAndGivesTheCreatorBack,
        };
        int failures = 0;
        foreach (Action test in tests)
        {
            try
            {
                test();
                Console.WriteLine("ok: " + test.Method.Name);
            }
            catch (Exception e)
            {
                Console.WriteLine("FAILED: " + test.Method.Name + ": " + e.Message);
                ++failures;
            }
        }
        return failures;
    }
}
