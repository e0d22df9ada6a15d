// The ten exports: each looks the creator up, checks its arguments and
// whether the creator is free for the call, and hands over to the core.
#include <cstdint>
#include <cstring>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/put_frame.h"
#include "convert/convert_worker.h"
#include "platform/file.h"
#include "velmora.h"

using namespace velmora;

namespace {

bool PathFits(const char *path) {
  return path != nullptr && std::strlen(path) < static_cast<std::size_t>(kMaxPathChars);
}

} // namespace

extern "C" {

RZ_API int RZ_CALL RZ_AVICreatorInit(void) {
  ForgetAllCreators();
  return kOk;
}

RZ_API int RZ_CALL RZ_AVICreatorCreate(void) { return CreateCreator(RZ_AUDIO_MODE_KEEP); }

RZ_API int RZ_CALL RZ_AVICreatorCreateEx(int nAudioMode) { return CreateCreator(nAudioMode); }

RZ_API int RZ_CALL RZ_AVICreatorDelete(int hCreator) {
  DestroyCreatorInSlot(hCreator);
  return kOk;
}

RZ_API int RZ_CALL RZ_AVICreatorCleanup(void) {
  DestroyAllCreators();
  return kOk;
}

RZ_API int RZ_CALL RZ_AVIStartRecord(int hCreator, const char *szAviPath) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return kErrNoCreator;
  if (szAviPath == nullptr)
    return kErrNullArgument;
  // The worker owns the file while it converts.
  if (creator->m_bConverting)
    return kErrNoCreator;
  return OpenOutput(*creator, szAviPath, OutputKind::kLive);
}

RZ_API int RZ_CALL RZ_AVIPutData(int hCreator, const void *pPacket, int nPacketLen) {
  (void)nPacketLen; // the packet's own header gives every length
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return kErrNoCreator;
  if (pPacket == nullptr)
    return kErrNullArgument;
  if (creator->m_bConverting)
    return kErrNoCreator;
  return PutPacket(*creator, static_cast<const std::uint8_t *>(pPacket), PacketFlush::kEachPacket);
}

RZ_API int RZ_CALL RZ_AVIStopRecord(int hCreator) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return kErrNoCreator;
  return FinishRecord(*creator).nResult;
}

RZ_API int RZ_CALL RZ_KVFtoAVI(int hCreator, const char *szKvfPath, const char *szAviPath) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return kErrNoCreator;
  if (!PathFits(szKvfPath) || !PathFits(szAviPath))
    return kErrNullArgument;
  if (creator->m_bConverting)
    return kErrNoCreator;
  const std::int32_t percent = creator->m_nSwitchPercent;
  if (percent >= 1 && percent <= 99)
    return kErrConvertRunning;
  // The worker would write into a live recording that is still open.
  if (creator->m_Writer.IsOpen())
    return kErrNoCreator;
  // Truncating the output would destroy the recording.
  if (platform::SameFile(szKvfPath, szAviPath))
    return kErrNullArgument;
  return StartConvert(*creator, szKvfPath, szAviPath);
}

RZ_API int RZ_CALL RZ_AVIGetSwitchPercent(int hCreator) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return kErrNoCreator;
  return creator->m_nSwitchPercent;
}

} // extern "C"
