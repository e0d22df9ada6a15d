// One AVI file being written: the chunks of the movi list appended packet by
// packet behind room for the head, then at the end the head, the movi list
// header and the idx1 index. What every file's bookkeeping holds is one
// value, AviFileState, and where its segments stand another, AviSegments;
// the finished file follows from them and the index. The bytes go to a
// ByteSink, which is only written.
//
// An OpenDML (AVI 2.0) file is written in segments of a set size: the
// first, RIFF "AVI ", with the OpenDML head and an idx1 index, then RIFF
// "AVIX" ones; each movi list ends in a standard index per stream (ix00,
// ix01), written when the next segment opens or at the stop, and the head's
// super indexes list them. Both forms are one model (AviSegments): an AVI
// 1.0 file is a single segment without standard indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "avi/avi_headers.h"
#include "avi/byte_sink.h"
#include "avi/bytestream.h"
#include "avi/frame_rate.h"
#include "avi/h264.h"
#include "avi/odml_headers.h"

namespace velmora {

constexpr std::int64_t kChunkHeaderBytes = static_cast<std::int64_t>(kChunkHeaderSize);
// One idx1 entry: ckid, dwFlags, dwChunkOffset, dwChunkLength.
constexpr std::int64_t kIndexEntryBytes = 16;

// Largest AVI file that the 32-bit RIFF sizes describe.
constexpr std::int64_t kMaxAviFileBytes = std::int64_t{1} << 32;

// The segment size of the OpenDML files that the library writes.
constexpr std::int64_t kOdmlSegmentBytes = std::int64_t{1} << 30;

// Bytes that a chunk of this data length occupies in the file: header, data,
// and one pad byte after an odd length.
constexpr std::int64_t ChunkFileBytes(std::uint64_t dataLength) {
  return static_cast<std::int64_t>(kChunkHeaderSize + dataLength + (dataLength & 1));
}

// What the head says of the streams beyond the chunks themselves.
struct AviStreamInfo {
  std::uint16_t wFrameRate = 0;
  std::uint16_t wWidth = 0;
  std::uint16_t wHeight = 0;
  bool bAac = false; // the audio chunks are AAC frames
  // Given, the file states this rate whatever its header rate and streams
  // say: a file cut from recordings whose rate was decided before.
  std::optional<FrameRate> rate;
};

// What every file's bookkeeping holds, whatever its form; the finished file
// follows from it, the index and the segments.
struct AviFileState {
  bool bLaidOut = false;                    // the first packet laid the file out
  AviLayout layout = AviLayout::kVideoOnly; // of the room left for the head
  std::int64_t nDataEnd = 0;                // end of the chunk data
  std::uint32_t nChunks = 0;                // audio and video
  std::uint32_t nAudioChunks = 0;
  std::uint64_t nAudioBytes = 0;        // of the audio chunks
  std::uint64_t nAudioSamples = 0;      // of 8000 Hz written (in the AAC mode, given to the stage)
  std::uint64_t nSilenceSamples = 0;    // of them, silence that filled gaps
  std::uint32_t nMaxVideo = 0;          // largest video length
  std::int32_t nFileAudioType = 0;      // latest audio type 1..3 of any packet of the file
  std::int32_t nLastAudioType = 0;      // audio type of the latest packet, 0 for none
  VideoCodec codec = VideoCodec::kH264; // as the first video chunk says
  bool bSpsFound = false;               // a video chunk held an SPS
  // The stream's timing: that of the first SPS, or, in a file whose header
  // gives no rate, of the first SPS that carries timing.
  std::optional<StreamTiming> timing;
  std::uint32_t nSpsWidth = 0;  // the picture size of the first SPS, 0 when it
  std::uint32_t nSpsHeight = 0; // does not parse
  // No audio has come yet, or the latest packet's audio did not all reach
  // the file: the next audio may be preceded by silence for its lag.
  bool bAudioMissing = true;

  // The writer's last index entry is a video chunk under five bytes whose
  // key flag waits for the bytes behind it: the file position of the byte
  // that decides it, 0 for none.
  std::int64_t nKeyByteAt = 0;

  std::uint32_t VideoFrames() const { return nChunks - nAudioChunks; }
  // Audio came to a file laid out for video only: the finisher moves the
  // chunks up behind the audio headers.
  bool MovesAtStop() const { return layout == AviLayout::kVideoOnly && nAudioChunks > 0; }
};

// A file is a list of RIFF segments: an AVI 1.0 file one, RIFF "AVI " with an
// idx1 index and neither indx nor dmlh; an OpenDML file one or more of at
// most nBytes each, the first RIFF "AVI " with the OpenDML head and an idx1
// index, later ones RIFF "AVIX", every movi list ended by a standard index
// per stream. Where the open segment stands; the closed ones are the
// writer's.
struct AviSegments {
  std::int64_t nBytes = 0;     // the segment size; 0 for an AVI 1.0 file
  std::uint32_t nClosed = 0;   // closed so far
  std::int64_t nStart = 0;     // where the open one's RIFF header lies
  std::size_t nFirstEntry = 0; // the open one's first entry in the writer's index (those of
                               // closed segments go once the packet that closed them is in)
  bool IsOdml() const { return nBytes > 0; }
};

// The length of the finished file: the chunk data, the idx1 header and one
// entry per chunk. The size guard and the finisher both go by it.
std::int64_t FinishedFileBytes(const AviFileState &state);

// An upper bound of what one packet adds: bytes and chunks of chunk data, and
// whether it may bring the file's first audio.
struct PacketBound {
  std::int64_t nBytes = 0;
  std::int64_t nChunks = 0;
  bool bAudio = false;
};

class AviWriter {
public:
  AviWriter() = default;
  AviWriter(const AviWriter &) = delete;
  AviWriter &operator=(const AviWriter &) = delete;

  // A new file into sink; info describes its streams. nHeadEvery: a live
  // file gets its head with its first packet and again every nHeadEvery
  // packets that are flushed; 0 writes the head at the stop only.
  // mover: of the file that sink writes, for the move of its chunks at the
  // stop; without one, a file that needs the move does not finish whole.
  void Open(std::unique_ptr<ByteSink> sink, const AviStreamInfo &info, std::uint32_t nHeadEvery,
            std::unique_ptr<ByteMover> mover = nullptr);
  // Takes up a file whose chunks stand in sink already, behind the head of
  // layout (a live recording cut short): TakeChunk then counts them one by
  // one, and Finish completes the file.
  // nSegmentBytes > 0: an OpenDML file, from its first segment on;
  // TakeSegmentBreak then closes each segment where the file's next opens.
  void Resume(std::unique_ptr<ByteSink> sink, const AviStreamInfo &info, AviLayout layout,
              std::int32_t audioType, std::int64_t nSegmentBytes = 0);
  // The chunk at the data end, as PutChunk would have written it; payload
  // holds available of its first bytes (64 or more, or the whole payload,
  // suffice; an SPS is looked for in them).
  void TakeChunk(std::uint32_t id, const std::uint8_t *payload, std::size_t available,
                 std::uint32_t length);
  // Bytes at the data end that belong to no stream (a JUNK chunk, a LIST
  // header around chunks): the index passes over them. first holds available
  // of their first bytes as the finished file holds them (8 suffice): a
  // short video chunk before them is judged by them.
  void TakeGap(const std::uint8_t *first, std::size_t available, std::uint32_t nBytes);
  // In an OpenDML file taken up with Resume: the open segment is closed, as
  // when a packet did not fit in it, and the next one opens behind it.
  void TakeSegmentBreak();
  // Where the open segment of an OpenDML file ends once closed: its indexes
  // (and in the first, the idx1 index) behind its chunk data.
  std::int64_t ClosedSegmentEnd() const;
  bool IsOpen() const { return m_pSink != nullptr; }
  ByteSink *Sink() const { return m_pSink.get(); }
  // The next packet lays the file out afresh, whatever was written before.
  void Restart() { m_State.bLaidOut = false; }
  // Files laid out from now on are OpenDML files of segments of at most
  // nBytes (at least a few times the largest packet), or AVI 1.0 files for 0.
  void SetSegmentBytes(std::int64_t nBytes) { m_nSegmentBytes = nBytes; }

  const AviFileState &State() const { return m_State; }
  const AviSegments &Segments() const { return m_Segments; }
  // The frame rate of the file while it is written: the stream's timing
  // counts once a chunk has brought it, where the header gives no rate.
  FrameRate Rate() const;
  // The rate that the finished file declares: Rate(), or the stream's timing
  // where the audio clock shows that the header's rate is wrong.
  FrameRate FinishedRate() const;

  // A packet is a transaction: Begin, chunks, then Commit; a packet that did
  // not reach the sink leaves the file and the state as before Begin (what
  // it changed is one value, taken at Begin and put back).
  // BeginPacket lays the file out on the first packet (true when it did), and
  // in an OpenDML file opens a new segment when the open one cannot take
  // bound; BeginChunks opens a transaction of chunks that belong to no
  // packet, in the open segment.
  bool BeginPacket(std::int32_t audioType, const PacketBound &bound = {});
  void BeginChunks();
  // How long the data that PutChunk is given stays where it is.
  enum class ChunkData {
    kCopied, // only during the call: the writer copies it
    kHeld,   // until the packet is committed or aborted: written from there
  };
  // The chunks of a packet go out together at its commit, in one gathered
  // write where the sink can.
  void PutChunk(std::uint32_t id, const std::uint8_t *data, std::uint32_t length,
                ChunkData kind = ChunkData::kCopied);
  // A chunk of length bytes of value, written without a buffer of its size.
  void PutFilledChunk(std::uint32_t id, std::uint8_t value, std::uint32_t length);
  // The audio written in this packet, in samples; undone with the packet.
  void CountAudioSamples(std::uint64_t samples) { m_State.nAudioSamples += samples; }
  void CountSilenceSamples(std::uint64_t samples) {
    m_State.nAudioSamples += samples;
    m_State.nSilenceSamples += samples;
  }
  // Whether the packet's audio did not all reach the file; undone with it.
  void NoteAudioMissing(bool bMissing) { m_State.bAudioMissing = bMissing; }
  // flush: the bytes must be in the file before this returns. False when the
  // packet failed and was undone.
  bool CommitPacket(bool flush);
  void AbortPacket();

  // Whether a packet of bound still gives a file within the size limit: that
  // of the 32-bit sizes, or a lower one that tests set; in an OpenDML file,
  // one within its segment, or in a new one that the super indexes have room
  // for.
  bool Fits(const PacketBound &bound) const;
  void SetSizeLimit(std::int64_t nBytes) { m_nSizeLimit = nBytes; }

  bool Failed() const { return m_pSink != nullptr && m_pSink->Failed(); }

  enum class Finished {
    kComplete, // head, movi list and index
    kEmpty,    // no chunk: the head alone
    kFailed,   // a write, the move or the close failed
  };
  // Writes the head, the movi list header and the index, and closes the
  // sink; every step is tried. Closed in every case (kComplete without a
  // file).
  Finished Finish();

private:
  // The head for the state as it stands: of the finished file (what Finish
  // writes), or of the chunk data so far (what an open live file holds).
  AviHeaderFields HeaderFields(bool bFinished) const;
  // The head's bytes of an AVI 1.0 file: the header blocks of the layout,
  // or, in room kept for audio that never came, those of the video alone
  // and a JUNK chunk. Returns the length, the end of the layout's head.
  std::size_t BuildHead(bool bFinished, AviHeaderBuffer &head) const;

  // What the index needs of a chunk, all known when it is made.
  struct Entry {
    std::uint32_t dwOffset; // of its header, from its segment's "movi" code
    std::uint32_t dwLength;
    std::uint8_t byKind; // kEntryAudio, kEntryKey
  };
  // A closed segment, as the head and the super indexes list it.
  struct ClosedSegment {
    std::int64_t nMoviEnd = 0; // end of its movi list
    std::int64_t nEnd = 0;     // end of its RIFF list
    std::uint32_t nVideo = 0;  // video chunks
    OdmlSuperEntry video;      // its standard indexes; dwSize 0 when none
    OdmlSuperEntry audio;
  };
  // What a packet changes, taken when it begins: putting it back undoes the
  // packet, the segment it closed and the key flag it settled included.
  struct PacketMark {
    AviFileState state;
    AviSegments segments;
    std::size_t nEntries = 0;
  };

  // Decides a pending key flag by the n bytes at at, when its byte is one
  // of them: every run of bytes that the file gets behind a chunk passes
  // here.
  void SettleKeyByte(std::int64_t at, const std::uint8_t *bytes, std::size_t n);
  // The video and audio chunks of the open segment, and the audio's bytes.
  void CountSegmentChunks(std::uint32_t &nVideo, std::uint32_t &nAudio,
                          std::uint64_t &nAudioBytes) const;
  // The bookkeeping of a chunk; data holds available of its first bytes.
  void Count(std::uint32_t id, const std::uint8_t *data, std::size_t available,
             std::uint32_t length);
  // The picture size of the SPS in a video chunk, the file's first; the SPS
  // as parsed, none where the chunk has none or it does not parse.
  std::optional<SpsInfo> NoteFirstSps(const std::uint8_t *data, std::size_t available);
  PacketMark Mark() const { return PacketMark{m_State, m_Segments, m_Index.size()}; }
  void Undo(const PacketMark &mark);

  // Where the open segment's "movi" code lies: its index offsets count from
  // there.
  std::int64_t MoviCode() const;
  // What the open segment comes to once closed, with these bytes and chunks more.
  std::int64_t SegmentBytesAfter(std::int64_t nBytes, std::int64_t nChunks) const;
  // Closes the open segment behind its chunk data: its standard indexes, in
  // the first its idx1 index, its lengths.
  void CloseSegment();
  // Closes the open segment and opens the next behind it.
  void OpenSegment();
  void WriteStdIndex(std::int64_t at, std::int64_t moviCode, bool bAudio, std::uint32_t count);
  void WriteIndex(std::int64_t at);
  // The head and the first segment's movi list header, for the file as it
  // stands; bFinished: as the stop leaves it, with every segment closed.
  void WriteHead(bool bFinished);
  bool MoveUpBehindAudioHeaders();

  // The bytes of the open packet: pieces one behind the other from
  // nAt on, the copied ones in staged.
  static constexpr std::size_t kStagedBytes = std::size_t{16} << 10;
  static constexpr std::size_t kMaxPieces = 64;
  struct Gathered {
    std::int64_t nAt = 0;
    std::int64_t nEnd = 0;
    std::size_t nPieces = 0;
    std::size_t nStaged = 0;
    SinkPiece pieces[kMaxPieces];
    std::uint8_t staged[kStagedBytes];
  };
  // size bytes of data at at, gathered or, where they cannot be, written.
  void Gather(std::int64_t at, const std::uint8_t *data, std::size_t size, ChunkData kind);
  void SendGathered();

  std::unique_ptr<ByteSink> m_pSink;
  std::unique_ptr<ByteMover> m_pMover;
  std::unique_ptr<Gathered> m_pGathered; // with the first packet
  AviStreamInfo m_Info;
  std::uint32_t m_nHeadEvery = 0;
  std::uint32_t m_nSinceHead = 0; // packets flushed since the head was written
  bool m_bHeadDue = false;
  AviFileState m_State;
  AviSegments m_Segments;
  std::vector<ClosedSegment> m_Closed;
  std::vector<Entry> m_Index;                   // one per chunk of the open segment, in file order
  PacketMark m_Before;                          // at the start of the open packet
  std::int64_t m_nSizeLimit = kMaxAviFileBytes; // kept from file to file
  std::int64_t m_nSegmentBytes = 0;             // kept from file to file
};

} // namespace velmora
