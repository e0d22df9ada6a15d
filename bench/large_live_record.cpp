// large_live_record: records the packets of a KVF recording live, through
// RZ_AVIPutData, on a creator made with RZ_LARGE_FILES: an OpenDML file of
// any length. Prints the packets and the wall time of the recording and of
// its stop.
//
//   large_live_record RECORDING.kvf OUTPUT.avi
#include <chrono>
#include <cstdio>

#include "convert/kvf_file.h"
#include "convert/recording_reader.h"
#include "convert/recording_walk.h"
#include "velmora.h"

namespace {

class LivePush final : public velmora::RecordingVisitor {
public:
  explicit LivePush(int handle) : m_hCreator(handle) {}
  bool OnPacket(std::int64_t, const std::uint8_t *packet,
                const velmora::FramePacketHeader &h) override {
    m_nResult = RZ_AVIPutData(m_hCreator, packet, static_cast<int>(h.dwPacketLen));
    // Counted before the result is looked at, so a refused packet is included: if the third put
    // fails, the line printed at the end says packets=3 although only two were accepted.
    ++m_nPackets;
    // The first result other than RZ_OK ends the walk and stays in m_nResult, from where main
    // prints it and derives the exit status.
    return m_nResult == RZ_OK;
  }
  int Result() const { return m_nResult; }
  long long Packets() const { return m_nPackets; }

private:
  int m_hCreator;
  int m_nResult = RZ_OK;
  long long m_nPackets = 0;
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: large_live_record RECORDING.kvf OUTPUT.avi\n");
    return 2;
  }
  velmora::RecordingReader reader;
  // Allocate runs only after a successful open. The buffer is sized for the longest packet
  // allowed, so one allocation serves the whole walk.
  if (reader.Open(argv[1]) != velmora::platform::FileOpen::kOpened ||
      !reader.Allocate(velmora::kMaxPacketLen)) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  const int handle = RZ_AVICreatorCreateEx(RZ_AUDIO_MODE_KEEP | RZ_LARGE_FILES);
  if (handle < 0 || RZ_AVIStartRecord(handle, argv[2]) != RZ_OK) {
    std::fprintf(stderr, "%s: cannot be opened\n", argv[2]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  LivePush push(handle);
  velmora::WalkRecording(reader, push);
  // Taken before the second clock starts, so record_s holds reading and pushing alone and stop_s
  // holds only the stop.
  const double recorded = Since(start);
  const auto stopAt = std::chrono::steady_clock::now();
  // The stop runs even when a put failed, and its result is kept apart so that either failure
  // gives exit status 1.
  const int stop = RZ_AVIStopRecord(handle);
  const double stopped = Since(stopAt);
  RZ_AVICreatorDelete(handle);
  std::printf("packets=%lld put_result=%d stop_result=%d record_s=%.2f stop_s=%.3f\n",
              push.Packets(), push.Result(), stop, recorded, stopped);
  return push.Result() == RZ_OK && stop == RZ_OK ? 0 : 1;
}
