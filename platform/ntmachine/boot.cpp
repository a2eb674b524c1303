// ntmachine boot: the Session Manager's part of starting the machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/ntmachine/ntmachine.h"
#include "platform/ntmachine/run.h"
#include "platform/ntmachine/seed.h"

namespace ntm {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Native programs of ours live beside ntmachine, or in $VT_NATIVE_DIR when set
// (tests put stand-in programs there).
std::string ProgramPath(const std::string& name) {
  std::filesystem::path base;
  if (const char* d = std::getenv("VT_NATIVE_DIR"); d && *d) {
    base = d;
  } else {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    base = self.parent_path();
  }
  std::filesystem::path p = base / name;
  if (access(p.c_str(), X_OK) != 0) return {};
  return p.string();
}

// autovtnt's exit status when its batch failed (it says why on one line).
constexpr int kAutovtntBatchFailed = 3;

// Runs one BootExecute entry; a program we do not have is reported and skipped.
// The program's exit status, 0 for a skipped entry.
int RunEntry(const std::string& dir, const std::string& entry) {
  std::vector<std::string> words = SplitEntry(entry);
  if (words.empty()) return 0;
  if (Lower(words[0]) != "autocheck" || words.size() < 2) {
    std::fprintf(stderr, "ntmachine: BootExecute entry \"%s\" is not an autocheck entry; skipped\n",
                 entry.c_str());
    return 0;
  }
  std::string name = Lower(words[1]);
  std::string path = name == "autovtnt" ? ProgramPath("autovtnt") : std::string();
  if (path.empty()) {
    std::fprintf(stderr, "ntmachine: BootExecute entry \"%s\": no program %s on this machine; skipped\n",
                 entry.c_str(), words[1].c_str());
    return 0;
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), words.begin() + 2, words.end());
  std::printf("ntmachine: running %s\n", entry.c_str());
  std::fflush(stdout);
  int status = vtm::RunAttached(argv, {"VT_MACHINE=" + dir});
  if (status != 0 && !(name == "autovtnt" && status == kAutovtntBatchFailed))
    std::fprintf(stderr, "ntmachine: %s ended with status %d\n", words[1].c_str(), status);
  return name == "autovtnt" ? status : 0;
}

}  // namespace

std::vector<std::string> SplitEntry(const std::string& entry) {
  std::vector<std::string> words;
  std::string w;
  for (char c : entry) {
    if (c == ' ' || c == '\t') {
      if (!w.empty()) words.push_back(w), w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

int Boot(const std::string& dir) {
  std::string dirAbs = std::filesystem::absolute(dir).string();
  std::string err;
  std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(dirAbs, &err);
  if (!m) {
    std::fprintf(stderr, "ntmachine: %s\n", err.c_str());
    return 1;
  }
  // Whatever was pending happens now: this boot is the restart.
  m->ClearRestart();
  m->ClearQuarantine();

  bool batchFailed = false;
  for (int restarts = 0;; ++restarts) {
    if (restarts > kMaxRestartsPerBoot) {
      std::fprintf(stderr, "ntmachine: more than %d restarts in one boot; stopped\n", kMaxRestartsPerBoot);
      return 1;
    }
    std::vector<std::string> entries;
    int rc = ReadBootExecute(*m, &entries);
    if (rc != 0) {
      std::fprintf(stderr, "ntmachine: cannot read BootExecute (error %d)\n", rc);
      return 1;
    }
    bool restarted = false;
    for (const auto& e : entries) {
      if (RunEntry(dirAbs, e) == kAutovtntBatchFailed) batchFailed = true;
      if (m->RestartRequested()) {
        restarted = true;
        break;
      }
    }
    if (!restarted) break;
    std::printf("ntmachine: restart\n");
    m->ClearRestart();
    m->ClearQuarantine();
  }

  // Windows starts: letters as NT assigns them (keeping those its DISK data
  // names), nothing held any more.
  int rc = m->AssignDriveLetters(ReadStickyLetters(*m));
  m->ClearQuarantine();
  if (rc != 0) {
    std::fprintf(stderr, "ntmachine: cannot assign drive letters (error %d)\n", rc);
    return 1;
  }
  std::printf("ntmachine: Windows has started\n");
  if (batchFailed) {
    std::fflush(stdout);
    std::fprintf(stderr, "ntmachine: the boot-time batch failed; the disks are as its run left them\n");
    return kBootBatchFailed;
  }
  return 0;
}

}  // namespace ntm
