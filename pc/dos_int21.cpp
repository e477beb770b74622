// INT 21h: the DOS functions a network program can use for real, on the host's file
// system and clock. Paths come from real-mode memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/syscalls.h"
#include "pc/interrupt_services.h"
#include "pc/realmode.h"

namespace platform::services {
namespace {

// An ASCIIZ path in memory has at most this many bytes, its NUL included.
constexpr int kPathSize = 128;
// Function 09h writes at most one segment's worth of string, a piece at a time.
constexpr uint32_t kStringMax = 0x10000;
constexpr uint32_t kStringPiece = 512;
// Function 47h fills a 64-byte buffer, its NUL included.
constexpr int kCurrentDirectorySize = 64;
// The one drive there is: C (0 = A for function 19h; 0 = default, 3 = C for the
// functions that take a drive in DL).
constexpr uint8_t kCurrentDrive = 2;
constexpr uint8_t kDefaultDrive = 0;
constexpr uint8_t kDriveC = 3;

constexpr uint16_t kAttributeReadOnly = 0x01;
constexpr uint16_t kAttributeDirectory = 0x10;
constexpr uint16_t kAttributeArchive = 0x20;

enum class PathKind { kFile, kDirectory };

struct HostPath {
  char text[kPathSize];
  bool ok;  // false when no NUL came within kPathSize bytes
};

// The path at segment:offset as the host names it: drive prefix dropped, '\' as '/'.
HostPath ReadPath(uint16_t segment, uint16_t offset) {
  HostPath path{};
  uint32_t address = PhysicalAddress(segment, offset);
  int length = 0;
  for (;; ++length, address = NextAddress(address)) {
    if (length == kPathSize) return path;
    uint8_t byte = PeekByte(address);
    path.text[length] = static_cast<char>(byte == '\\' ? '/' : byte);
    if (byte == 0) break;
  }
  if (std::isalpha(static_cast<unsigned char>(path.text[0])) && path.text[1] == ':') {
    std::memmove(path.text, path.text + 2, static_cast<size_t>(length - 1));
  }
  path.ok = true;
  return path;
}

void FailWithErrno(RegisterSet& registers, PathKind kind) {
  uint16_t code = DosErrorFromErrno(errno);
  if (code == kDosFileNotFound && kind == PathKind::kDirectory) code = kDosPathNotFound;
  Fail(registers, code);
}

bool IsDriveC(uint8_t drive) { return drive == kDefaultDrive || drive == kDriveC; }

// ---- Console output ----

void WriteCharacter(RegisterSet& registers) {
  uint8_t character = LowByte(registers.dx);
  WriteOutput(&character, 1);
  registers.ax = Word(HighByte(registers.ax), character);
  Succeed(registers);
}

void WriteString(RegisterSet& registers) {
  uint8_t piece[kStringPiece];
  uint32_t address = PhysicalAddress(registers.ds, registers.dx);
  uint32_t length = 0;
  for (uint32_t total = 0; total < kStringMax; ++total, address = NextAddress(address)) {
    uint8_t byte = PeekByte(address);
    if (byte == '$') break;
    piece[length++] = byte;
    if (length == kStringPiece) {
      WriteOutput(piece, static_cast<int>(length));
      length = 0;
    }
  }
  WriteOutput(piece, static_cast<int>(length));
  registers.ax = Word(HighByte(registers.ax), '$');
  Succeed(registers);
}

// ---- Drive, clock and version ----

void CurrentDrive(RegisterSet& registers) {
  registers.ax = Word(HighByte(registers.ax), kCurrentDrive);
  Succeed(registers);
}

tm LocalNow(long* nanoseconds) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  if (nanoseconds) *nanoseconds = now.tv_nsec;
  return local;
}

void GetDate(RegisterSet& registers) {
  tm local = LocalNow(nullptr);
  registers.cx = static_cast<uint16_t>(local.tm_year + 1900);
  registers.dx = Word(static_cast<uint8_t>(local.tm_mon + 1), static_cast<uint8_t>(local.tm_mday));
  registers.ax = Word(HighByte(registers.ax), static_cast<uint8_t>(local.tm_wday));
  Succeed(registers);
}

void GetTime(RegisterSet& registers) {
  long nanoseconds = 0;
  tm local = LocalNow(&nanoseconds);
  registers.cx = Word(static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min));
  registers.dx = Word(static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(nanoseconds / 10000000));
  Succeed(registers);
}

// DOS 5.0 from IBM (OEM 0), no user serial number.
void GetVersion(RegisterSet& registers) {
  registers.ax = Word(0, 5);
  registers.bx = 0;
  registers.cx = 0;
  Succeed(registers);
}

uint16_t Capped(unsigned long long count) { return count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count); }

// AX sectors per cluster, BX free clusters, CX bytes per sector, DX total clusters.
// A host block is one cluster of 512-byte sectors.
void FreeSpace(RegisterSet& registers) {
  if (!IsDriveC(LowByte(registers.dx))) return Fail(registers, kDosInvalidDrive);
  struct statvfs info;
  if (Statvfs(".", &info) != 0) return FailWithErrno(registers, PathKind::kDirectory);
  unsigned long long block = info.f_frsize ? info.f_frsize : 512;
  unsigned long long sector = block < 512 ? block : 512;
  registers.ax = Capped(block / sector);
  registers.bx = Capped(info.f_bavail);
  registers.cx = Capped(sector);
  registers.dx = Capped(info.f_blocks);
  Succeed(registers);
}

// ---- Directories and files ----

// Refuses, as DOS did, to remove the directory the server is in.
int RemoveUnlessCurrent(const char* path) {
  struct stat target, current;
  if (Stat(path, &target) == 0 && Stat(".", &current) == 0 && target.st_dev == current.st_dev &&
      target.st_ino == current.st_ino) {
    errno = EBUSY;
    return -1;
  }
  return Rmdir(path);
}

// The path at DS:DX given to one host call that returns 0 or -1 with errno.
void OnPath(RegisterSet& registers, PathKind kind, int (*call)(const char*)) {
  HostPath path = ReadPath(registers.ds, registers.dx);
  if (!path.ok) return Fail(registers, kDosPathNotFound);
  if (call(path.text) != 0) return FailWithErrno(registers, kind);
  Succeed(registers);
}

void MakeDirectory(RegisterSet& registers) {
  OnPath(registers, PathKind::kDirectory, [](const char* path) { return Mkdir(path, 0777); });
}
void RemoveDirectory(RegisterSet& registers) { OnPath(registers, PathKind::kDirectory, RemoveUnlessCurrent); }
void ChangeDirectory(RegisterSet& registers) { OnPath(registers, PathKind::kDirectory, Chdir); }
void DeleteFile(RegisterSet& registers) { OnPath(registers, PathKind::kFile, Unlink); }

// AL = 0 gets the attributes into CX; AL = 1 sets or clears the read-only bit, the one
// attribute the host keeps (as the write permission).
void FileAttributes(RegisterSet& registers) {
  uint8_t action = LowByte(registers.ax);
  if (action > 1) return Fail(registers, kDosInvalidFunction);
  HostPath path = ReadPath(registers.ds, registers.dx);
  if (!path.ok) return Fail(registers, kDosPathNotFound);
  struct stat info;
  if (Stat(path.text, &info) != 0) return FailWithErrno(registers, PathKind::kFile);
  if (action == 0) {
    uint16_t attributes = S_ISDIR(info.st_mode) ? kAttributeDirectory : kAttributeArchive;
    if (!(info.st_mode & S_IWUSR)) attributes |= kAttributeReadOnly;
    registers.cx = attributes;
    return Succeed(registers);
  }
  mode_t mode = info.st_mode & 07777;
  mode = (registers.cx & kAttributeReadOnly) ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
  if (Chmod(path.text, mode) != 0) return FailWithErrno(registers, PathKind::kFile);
  Succeed(registers);
}

// The current directory into the 64-byte buffer at DS:SI: no drive, no leading
// separator, '\' between names.
void CurrentDirectory(RegisterSet& registers) {
  if (!IsDriveC(LowByte(registers.dx))) return Fail(registers, kDosInvalidDrive);
  char host[4096];
  if (!Getcwd(host, sizeof host)) return FailWithErrno(registers, PathKind::kDirectory);
  const char* name = host[0] == '/' ? host + 1 : host;
  size_t length = std::strlen(name);
  // A directory too deep for the buffer is reported as DOS reported a bad drive.
  if (length + 1 > kCurrentDirectorySize) return Fail(registers, kDosInvalidDrive);
  uint32_t address = PhysicalAddress(registers.ds, registers.si);
  for (size_t i = 0; i <= length; ++i, address = NextAddress(address)) {
    PokeByte(address, static_cast<uint8_t>(name[i] == '/' ? '\\' : name[i]));
  }
  Succeed(registers);
}

void RenameFile(RegisterSet& registers) {
  HostPath from = ReadPath(registers.ds, registers.dx);
  HostPath to = ReadPath(registers.es, registers.di);
  if (!from.ok || !to.ok) return Fail(registers, kDosPathNotFound);
  if (RenameNoReplace(from.text, to.text) != 0) return FailWithErrno(registers, PathKind::kFile);
  Succeed(registers);
}

constexpr ServiceRow kFunctions[] = {
    {0x02, WriteCharacter},  {0x09, WriteString},      {0x19, CurrentDrive},    {0x2A, GetDate},
    {0x2C, GetTime},         {0x30, GetVersion},       {0x36, FreeSpace},       {0x39, MakeDirectory},
    {0x3A, RemoveDirectory}, {0x3B, ChangeDirectory},  {0x41, DeleteFile},      {0x43, FileAttributes},
    {0x47, CurrentDirectory}, {0x56, RenameFile},
};

}  // namespace

void DosFunction(RegisterSet& registers) { RunService(kFunctions, HighByte(registers.ax), registers); }

}  // namespace platform::services
