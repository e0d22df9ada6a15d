// The ten exports: each looks the creator up, checks its arguments and
// whether the creator is free for the call, and hands over to the core.
#include <cstdint>
#include <cstring>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/put_frame.h"
#include "convert/convert_worker.h"
#include "platform/file.h"
#include "platform/path.h"
#include "velmora.h"

using namespace velmora;

namespace {

bool PathFits(const char *path) {
  return path != nullptr && std::strlen(path) < static_cast<std::size_t>(kMaxPathBytes) &&
         platform::PathUnits(path) < static_cast<std::size_t>(kMaxPathChars);
}

} // namespace

extern "C" {

RZ_API int RZ_CALL RZ_AVICreatorInit(void) {
  ForgetAllCreators();
  return RZ_OK;
}

RZ_API int RZ_CALL RZ_AVICreatorCreate(void) { return CreateCreator(RZ_AUDIO_MODE_KEEP); }

RZ_API int RZ_CALL RZ_AVICreatorCreateEx(int nAudioMode) { return CreateCreator(nAudioMode); }

RZ_API int RZ_CALL RZ_AVICreatorDelete(int hCreator) {
  DestroyCreatorInSlot(hCreator);
  return RZ_OK;
}

RZ_API int RZ_CALL RZ_AVICreatorCleanup(void) {
  DestroyAllCreators();
  return RZ_OK;
}

RZ_API int RZ_CALL RZ_AVIStartRecord(int hCreator, const char *szAviPath) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return RZ_ERR_NO_CREATOR;
  if (szAviPath == nullptr)
    return RZ_ERR_BAD_ARGUMENT;
  // The worker owns the file while it converts.
  if (creator->m_bConverting)
    return RZ_ERR_NO_CREATOR;
  return OpenOutput(*creator, szAviPath, OutputKind::kLive);
}

RZ_API int RZ_CALL RZ_AVIPutData(int hCreator, const void *pPacket, int nPacketLen) {
  (void)nPacketLen; // the packet's own header gives every length
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return RZ_ERR_NO_CREATOR;
  if (pPacket == nullptr)
    return RZ_ERR_BAD_ARGUMENT;
  if (creator->m_bConverting)
    return RZ_ERR_NO_CREATOR;
  return PutPacket(*creator, static_cast<const std::uint8_t *>(pPacket), PacketFlush::kEachPacket);
}

RZ_API int RZ_CALL RZ_AVIStopRecord(int hCreator) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return RZ_ERR_NO_CREATOR;
  return FinishRecord(*creator).nResult;
}

RZ_API int RZ_CALL RZ_KVFtoAVI(int hCreator, const char *szKvfPath, const char *szAviPath) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return RZ_ERR_NO_CREATOR;
  if (!PathFits(szKvfPath) || !PathFits(szAviPath))
    return RZ_ERR_BAD_ARGUMENT;
  if (creator->m_bConverting)
    return RZ_ERR_NO_CREATOR;
  const std::int32_t percent = creator->m_nSwitchPercent;
  if (percent >= 1 && percent <= 99)
    return RZ_ERR_REFUSED;
  // The worker would write into a live recording that is still open.
  if (creator->m_Writer.IsOpen())
    return RZ_ERR_NO_CREATOR;
  // Truncating the output would destroy the recording; a pipe cannot take
  // a file whose head is written last. Neither is touched.
  if (platform::SameFile(szKvfPath, szAviPath) || platform::IsPipePath(szAviPath))
    return RZ_ERR_BAD_ARGUMENT;
  return StartConvert(*creator, szKvfPath, szAviPath);
}

RZ_API int RZ_CALL RZ_AVIGetSwitchPercent(int hCreator) {
  AVICreator *creator = LookupCreator(hCreator);
  if (creator == nullptr)
    return RZ_ERR_NO_CREATOR;
  return creator->m_nSwitchPercent;
}

} // extern "C"
