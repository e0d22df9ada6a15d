// A stand-in for libvelmora.so.0 that kvf2avi loads in its place (through
// LD_LIBRARY_PATH) in the tests of what the tool makes of every result,
// including those the library gives only on a full disk or a huge file. Each
// "recording" it is given is a text of words saying what to give:
//
//   start R          RZ_KVFtoAVI returns R (0 when not given)
//   progress A B ... the polls return A, then B, ... one value per poll
//   hold N           then the last progress for N polls more
//   end S            and then S for good (100 when not given)
//
// An accepted conversion creates its output as the library does, unless it
// ends with -1 or -2; an end at -3, -4 or -6 removes it again, as the
// library does. VELMORA_SCRIPTED_CREATE=R makes RZ_AVICreatorCreateEx return
// R. VELMORA_SCRIPTED_LOG=FILE appends "start N INPUT" for each accepted
// conversion, N the conversions then running (begun and not yet deleted).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "velmora.h"

namespace {

constexpr int kMaxHandles = 2048;

struct Conversion {
  bool m_bUsed = false;
  bool m_bRunning = false;
  std::vector<int> m_Progress;
  std::size_t m_nPolled = 0;
  int m_nEnd = RZ_STATUS_DONE;
  std::size_t m_nHold = 0;
  bool m_bEnded = false;
  std::string m_szOutput;
};

std::mutex g_Mutex;
Conversion g_Slots[kMaxHandles];

bool InTable(int h) { return h >= 0 && h < kMaxHandles && g_Slots[h].m_bUsed; }

bool CreatesOutput(int nEnd) { return nEnd != RZ_STATUS_NO_INPUT && nEnd != RZ_STATUS_NO_OUTPUT; }

bool RemovesOutput(int nEnd) {
  return nEnd == RZ_STATUS_NO_MEMORY || nEnd == RZ_STATUS_NO_PACKET ||
         nEnd == RZ_STATUS_WRITE_FAILED;
}

void Log(const std::string &line) {
  if (const char *path = std::getenv("VELMORA_SCRIPTED_LOG")) {
    std::ofstream log(path, std::ios::app);
    log << line << '\n';
  }
}

} // namespace

extern "C" {

RZ_API int RZ_CALL RZ_AVICreatorCreateEx(int nAudioMode) {
  (void)nAudioMode;
  if (const char *result = std::getenv("VELMORA_SCRIPTED_CREATE"))
    return std::atoi(result);
  std::lock_guard<std::mutex> lock(g_Mutex);
  for (int h = 0; h < kMaxHandles; ++h) {
    if (!g_Slots[h].m_bUsed) {
      g_Slots[h] = Conversion();
      g_Slots[h].m_bUsed = true;
      return h;
    }
  }
  return RZ_ERR_TABLE_FULL;
}

RZ_API int RZ_CALL RZ_AVICreatorDelete(int hCreator) {
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (InTable(hCreator))
    g_Slots[hCreator] = Conversion();
  return RZ_OK;
}

RZ_API int RZ_CALL RZ_KVFtoAVI(int hCreator, const char *szKvfPath, const char *szAviPath) {
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (!InTable(hCreator) || g_Slots[hCreator].m_bRunning)
    return RZ_ERR_NO_CREATOR;
  std::ifstream script(szKvfPath);
  if (!script)
    return RZ_ERR_NO_INPUT;
  Conversion &c = g_Slots[hCreator];
  int nStart = RZ_OK;
  std::string word;
  while (script >> word) {
    if (word == "start") {
      script >> nStart;
    } else if (word == "end") {
      script >> c.m_nEnd;
    } else if (word == "hold") {
      script >> c.m_nHold;
    } else if (word == "progress") {
      int nValue = 0;
      while (script >> nValue)
        c.m_Progress.push_back(nValue);
      script.clear();
    }
  }
  if (nStart != RZ_OK)
    return nStart;
  c.m_bRunning = true;
  c.m_szOutput = szAviPath;
  if (CreatesOutput(c.m_nEnd))
    std::ofstream(szAviPath, std::ios::binary) << "output of " << szKvfPath;
  int nRunning = 0;
  for (const Conversion &other : g_Slots)
    nRunning += other.m_bRunning ? 1 : 0;
  Log("start " + std::to_string(nRunning) + " " + szKvfPath);
  return RZ_OK;
}

RZ_API int RZ_CALL RZ_AVIGetSwitchPercent(int hCreator) {
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (!InTable(hCreator))
    return RZ_ERR_NO_CREATOR;
  Conversion &c = g_Slots[hCreator];
  if (c.m_nPolled < c.m_Progress.size() + c.m_nHold) {
    const std::size_t n = c.m_nPolled++;
    if (n < c.m_Progress.size())
      return c.m_Progress[n];
    return c.m_Progress.empty() ? 0 : c.m_Progress.back();
  }
  if (!c.m_bEnded && c.m_bRunning && RemovesOutput(c.m_nEnd))
    std::remove(c.m_szOutput.c_str());
  c.m_bEnded = true;
  return c.m_nEnd;
}

} // extern "C"
