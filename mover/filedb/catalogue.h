// The file database: an in-memory catalogue of the files and folders of the
// drives a caller lets the library scan, keyed by interned path texts.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/win32/win32api.h"

namespace ksutil {

// CRC-32 (reflected, polynomial 0xEDB88320, register from 0, inverted).
uint32_t Crc32(const std::string& text);
// ASCII letters a-z made A-Z, nothing else changed.
std::string Upper(std::string s);

// A name key: the text's CRC-32 and its place among the texts of that hash.
struct Key {
  uint32_t hash = 0;
  uint16_t index = 0;
  bool operator<(const Key& o) const { return hash != o.hash ? hash < o.hash : index < o.index; }
  bool operator==(const Key& o) const { return hash == o.hash && index == o.index; }
};

// IKSNameTable: every text once; texts are never removed.
class NameTable {
 public:
  HRESULT AddName(const std::string& text, Key* key);
  HRESULT FindName(const std::string& text, Key* key) const;
  // Copies the text and its NUL; *size becomes length + 1, or, when the
  // buffer is too small, the first size - 1 characters and a NUL are copied
  // and *size is left.  E_FAIL for an unknown key.
  HRESULT GetName(uint32_t hash, uint16_t index, char* buf, uint32_t* size) const;
  bool Text(const Key& key, std::string* text) const;

 private:
  std::map<uint32_t, std::vector<std::string>> texts_;
};

constexpr uint32_t kFlagShortcut = 0x10, kFlagIni = 0x20, kFlagPif = 0x40, kFlagSetupTable = 0x80,
                   kFlagResolved = 0x40000000, kFlagStale = 0x80000000;
// The kind flags of a file by its name and size.
uint32_t KindFlags(const std::string& upperName, uint32_t size);

// Records are named by ids (1-based; 0 names none).
using FileId = uint32_t;
using FolderId = uint32_t;

struct FileRecord {
  uint32_t flags = 0, attributes = 0, size = 0;
  Key folder, name;
  FolderId folderNode = 0;
  FileId reference = 0;
};

struct FolderNode {
  Key key;
  bool hasRecord = false;
  // The record: parent node, subfolder and file chains (front first).
  FolderId parent = 0;
  std::deque<FolderId> subfolders;
  std::deque<FileId> files;
};

class Catalogue {
 public:
  NameTable names;
  std::optional<Key> windowsKey, programFilesKey, bootKey, ownKey;

  // Files.
  const FileRecord* File(FileId id) const;
  FileRecord* File(FileId id);
  FileId FindFile(const std::string& path);
  // The full path of a record: folder, a backslash unless present, name.
  bool FullPath(FileId id, std::string* path) const;
  // The name tree: name key -> chain of records of that name (front first).
  std::map<Key, std::deque<FileId>> nameTree;
  FileId NewFile(const FileRecord& r);

  // Folders.
  FolderId FolderNodeOf(const Key& key) const;
  FolderId InsertFolderNode(const Key& key);
  const FolderNode* Folder(FolderId id) const;
  FolderNode* Folder(FolderId id);
  bool IsInside(FolderId node, FolderId ancestor) const;
  bool FolderText(FolderId id, std::string* text) const;

  void AddFolder(const std::string& path);
  void RemoveFolder(const std::string& path);
  void AddFile(const std::string& path, const WIN32_FIND_DATAA& data);
  void RemoveFile(const std::string& path);
  void ClearReference(const std::string& path);
  void MarkAllStale();
  void DropFolderRecords();
  void PurgeFiles();
  void PurgeFolders();

  size_t FileCount() const;
  // Every folder with its record and every live file record, as text lines.
  void Dump(std::vector<std::string>* lines) const;

 private:
  std::vector<FileRecord> files_;
  std::vector<bool> fileLive_;
  std::vector<FolderNode> folders_;
  std::vector<bool> folderLive_;
  std::map<Key, FolderId> folderIndex_;
  FileId FindExact(const std::string& upperPath);
};

// Splits an upper-cased path into folder (no trailing backslash; "C:" for a
// root) and name.
void SplitPath(const std::string& path, std::string* folder, std::string* name);

}  // namespace ksutil
