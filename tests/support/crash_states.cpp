/*
 * Replays a recorded list of file changes onto a model of the disk and hands the visitor the
 * states that a power cut could leave. ForEachCrashState feeds the changes to Model one at a time
 * and, at the chosen cut points, has it build the states for that moment. The model keeps names
 * apart from contents: names map to indexes of inodes, and each inode holds its flushed bytes and
 * the positions of its later changes in the recorded list. A state combines one choice of kept
 * changes with one prefix of the names not yet flushed. Taking and visiting must use the same
 * list, since only positions in it are stored.
 */
#include "support/crash_states.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace velmora::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Inode {
  Bytes m_Synced;                     // as the disk holds it for sure
  std::vector<std::size_t> m_Pending; // changes since its last flush
};

// A name made and not yet flushed: a creation or a rename.
struct NameChange {
  std::string szFrom; // empty for a creation
  std::string szTo;
  std::size_t nInode = 0;
};

// Also runs on contents from which earlier changes were left out, so a write may start past the
// end. The resize fills such a gap with zeros: 4 bytes written at 10 into a file of 6 make it 14
// long, with bytes 6 to 9 zero.
void Apply(Bytes &bytes, const RecordedChange &change) {
  switch (change.op) {
  case FileOp::kWrite: {
    const auto at = static_cast<std::size_t>(change.nAt);
    if (bytes.size() < at + change.m_Data.size())
      bytes.resize(at + change.m_Data.size());
    std::copy(change.m_Data.begin(), change.m_Data.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(at));
    break;
  }
  case FileOp::kTruncate:
    bytes.resize(static_cast<std::size_t>(change.nAt));
    break;
  case FileOp::kOpen: // one that emptied the file
    bytes.clear();
    break;
  default:
    break;
  }
}

// Inodes are appended and never removed, so an index stays valid even after a rename has replaced
// the last name of its file.
class Model {
public:
  explicit Model(const std::map<std::string, Bytes> &initial) {
    for (const auto &file : initial) {
      m_Inodes.push_back({file.second, {}});
      m_Durable[file.first] = m_Inodes.size() - 1;
      m_Current[file.first] = m_Inodes.size() - 1;
    }
  }

  void Take(const std::vector<RecordedChange> &changes, std::size_t i) {
    const RecordedChange &change = changes[i];
    if (change.bMark) {
      m_nMark = change.nMark;
      return;
    }
    switch (change.op) {
    case FileOp::kOpen: {
      auto named = m_Current.find(change.szPath);
      // A path without a current name gets a new, empty inode. Its name goes to m_Unsettled and
      // not to m_Durable, so a cut right here has states with and without the file.
      if (named == m_Current.end()) {
        m_Inodes.push_back({});
        named = m_Current.emplace(change.szPath, m_Inodes.size() - 1).first;
        m_Unsettled.push_back({"", change.szPath, named->second});
      }
      // Later writes and flushes are found by the path used at the open, so they still reach this
      // inode after a rename. A write or flush without an earlier open of its path makes at()
      // throw.
      m_OpenAt[change.szPath] = named->second;
      // Emptying waits for a flush as a write does, so a state may still hold the old contents.
      if (change.bEmptied)
        m_Inodes[named->second].m_Pending.push_back(i);
      break;
    }
    case FileOp::kWrite:
    case FileOp::kTruncate:
      m_Inodes[m_OpenAt.at(change.szPath)].m_Pending.push_back(i);
      break;
    case FileOp::kSync: {
      const std::size_t n = m_OpenAt.at(change.szPath);
      Inode &inode = m_Inodes[n];
      for (const std::size_t p : inode.m_Pending)
        Apply(inode.m_Synced, changes[p]);
      inode.m_Pending.clear();
      m_nMarkAtFlush = m_nMark;
      // The flush of a new file takes its name to the disk with it (and
      // the names made before it, which the disk keeps in order).
      const auto created =
          std::find_if(m_Unsettled.begin(), m_Unsettled.end(), [n](const NameChange &name) {
            return name.szFrom.empty() && name.nInode == n;
          });
      // The + 1 takes in the creation itself. With a, b and c created in that order, a flush of b
      // settles a and b and leaves c open.
      if (created != m_Unsettled.end())
        Settle(static_cast<std::size_t>(created - m_Unsettled.begin()) + 1);
      break;
    }
    case FileOp::kRename: {
      const auto from = m_Current.find(change.szPath);
      if (from == m_Current.end())
        break;
      // The index is copied first because the erase makes the iterator invalid. Erasing before the
      // assignment also keeps the name when a file is renamed to itself.
      const std::size_t n = from->second;
      m_Current.erase(from);
      m_Current[change.szTo] = n;
      m_Unsettled.push_back({change.szPath, change.szTo, n});
      break;
    }
    case FileOp::kSyncFolder:
      Settle(m_Unsettled.size());
      break;
    case FileOp::kClose:
      break;
    }
  }

  // Every state of the disk at this point, for the bounds given.
  std::size_t Visit(std::size_t nCut, const CrashBounds &bounds, std::mt19937 &random,
                    const std::function<void(const DiskState &)> &visit) const {
    std::vector<std::size_t> open;
    for (std::size_t n = 0; n < m_Inodes.size(); ++n)
      if (!m_Inodes[n].m_Pending.empty())
        open.push_back(n);
    // Which changes of each open file the disk kept: all, then subsets.
    std::vector<std::vector<std::vector<bool>>> variants;
    const auto allKept = [&] {
      std::vector<std::vector<bool>> kept;
      for (const std::size_t n : open)
        kept.emplace_back(m_Inodes[n].m_Pending.size(), true);
      return kept;
    };
    // With nothing pending this variant is empty but still there, so the name prefixes below are
    // visited all the same.
    variants.push_back(allKept());
    if (open.size() == 1 && m_Inodes[open[0]].m_Pending.size() <= bounds.nAllSubsetsUpTo) {
      const std::size_t m = m_Inodes[open[0]].m_Pending.size();
      // The bound leaves out the full mask, which allKept has already given. For three changes the
      // masks run from 0 to 6, which makes 8 variants with the first one.
      for (std::size_t mask = 0; mask + 1 < (std::size_t{1} << m); ++mask) {
        std::vector<bool> kept(m);
        for (std::size_t b = 0; b < m; ++b)
          kept[b] = ((mask >> b) & 1) != 0;
        variants.push_back({kept});
      }
    } else if (!open.empty()) {
      // Reached with more than one file open, however few their changes, or with one file over the
      // limit. With nRandomSubsets at 8 this gives 10 variants: all kept, none kept and 8 drawn,
      // which may repeat each other.
      std::vector<std::vector<bool>> none = allKept();
      for (std::vector<bool> &kept : none)
        std::fill(kept.begin(), kept.end(), false);
      variants.push_back(none);
      std::bernoulli_distribution half(0.5);
      for (std::size_t r = 0; r < bounds.nRandomSubsets; ++r) {
        std::vector<std::vector<bool>> kept = allKept();
        for (std::vector<bool> &file : kept)
          for (std::size_t b = 0; b < file.size(); ++b)
            file[b] = half(random);
        variants.push_back(kept);
      }
    }

    std::size_t nStates = 0;
    for (const std::vector<std::vector<bool>> &variant : variants) {
      std::vector<Bytes> contents;
      for (const Inode &inode : m_Inodes)
        contents.push_back(inode.m_Synced);
      for (std::size_t o = 0; o < open.size(); ++o) {
        const Inode &inode = m_Inodes[open[o]];
        for (std::size_t p = 0; p < inode.m_Pending.size(); ++p)
          if (variant[o][p])
            Apply(contents[open[o]], (*m_pChanges)[inode.m_Pending[p]]);
      }
      // The names: the flushed ones, and any prefix of those made since.
      for (std::size_t prefix = 0; prefix <= m_Unsettled.size(); ++prefix) {
        // Prefix 0 is the flushed names alone. Each variant is paired with each prefix, so 10
        // variants and 2 unsettled names give 30 states.
        std::map<std::string, std::size_t> names = m_Durable;
        for (std::size_t u = 0; u < prefix; ++u)
          Rename(names, m_Unsettled[u]);
        DiskState state;
        state.nCut = nCut;
        state.nMarkAtCut = m_nMark;
        state.nMarkAtFlush = m_nMarkAtFlush;
        for (const auto &name : names)
          state.m_Files[name.first] = contents[name.second];
        visit(state);
        ++nStates;
      }
    }
    return nStates;
  }

  // Must be set before Visit and point to the list given to Take, as m_Pending holds positions in
  // it.
  const std::vector<RecordedChange> *m_pChanges = nullptr;

private:
  static void Rename(std::map<std::string, std::size_t> &names, const NameChange &change) {
    if (!change.szFrom.empty()) {
      const auto from = names.find(change.szFrom);
      if (from == names.end())
        return;
      names.erase(from);
    }
    names[change.szTo] = change.nInode;
  }

  // The first n names made since the last flush are on the disk.
  void Settle(std::size_t n) {
    for (std::size_t u = 0; u < n; ++u)
      Rename(m_Durable, m_Unsettled[u]);
    m_Unsettled.erase(m_Unsettled.begin(), m_Unsettled.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::vector<Inode> m_Inodes;
  std::map<std::string, std::size_t> m_Durable; // names on the disk for sure
  std::map<std::string, std::size_t> m_Current; // names as the program sees them
  std::map<std::string, std::size_t> m_OpenAt;  // the file each open path named
  // In the order made; replaying the whole list over m_Durable gives m_Current.
  std::vector<NameChange> m_Unsettled;
  std::int64_t m_nMark = -1;
  std::int64_t m_nMarkAtFlush = -1;
};

} // namespace

std::size_t ForEachCrashState(const std::map<std::string, Bytes> &initial,
                              const std::vector<RecordedChange> &changes, const CrashBounds &bounds,
                              const std::function<void(const DiskState &)> &visit) {
  Model model(initial);
  model.m_pChanges = &changes;
  // One generator serves the whole run, so the subsets drawn at a cut depend on the draws of the
  // cuts before it.
  std::mt19937 random(20270103);
  std::size_t nStates = 0;
  for (std::size_t cut = 0; cut <= changes.size(); ++cut) {
    // Each change is taken even where the cut is not visited. Cut 0 is the initial disk, before
    // any change.
    if (cut > 0)
      model.Take(changes, cut - 1);
    const bool bLast = cut == changes.size();
    // An nCutEvery of 0 counts as 1, which avoids a division by zero. With 10 changes and a value
    // of 4, cuts 0, 4, 8 and 10 are visited.
    if (bLast || cut % std::max<std::size_t>(bounds.nCutEvery, 1) == 0)
      nStates += model.Visit(cut, bounds, random, visit);
  }
  return nStates;
}

} // namespace velmora::testing
