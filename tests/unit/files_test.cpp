/*
 * Runs Windows-style file calls against real files in temporary folders and compares the results
 * with what is on disk. Small writes wait in a limited pool of buffers, so several tests look at a
 * file between write and close to see when its bytes arrive and which call reports a failure.
 * Locking is tested from both sides, with LockHolder as the other party. Two switches shared by
 * the whole process imitate a full disk and a failed cut, and the fixture turns them off after
 * each test. The later tests cover made temporary names, which stay tied to the file created for
 * them, and dotlocks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

using namespace platform;
using testsupport::ChangeDir;
using testsupport::FileExists;
using testsupport::FileSize;
using testsupport::LockHolder;
using testsupport::LockKind;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Neither creates nor empties the file, and does not move to its end: a test that appends seeks
// there first.
constexpr UINT MAILBOX_APPEND = OF_WRITE | OF_SHARE_EXCLUSIVE;
constexpr UINT CREATE_EXCLUSIVE = OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE;
constexpr UINT READ_DENY_WRITE = OF_READ | OF_SHARE_DENY_WRITE;

// Record locks, open file description locks and flock locks each come shared and exclusive. On
// Linux a flock lock does not conflict with the other two families, so a file can look free in one
// family while it is held in another.
constexpr LockKind ALL_LOCK_KINDS[] = {LockKind::PosixWrite, LockKind::PosixRead,
                                       LockKind::OfdWrite,   LockKind::OfdRead,
                                       LockKind::FlockEx,    LockKind::FlockSh};

class Files : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both switches outlive a test. One that stops at a failed assertion would otherwise leave the
    // disk "full" for the next; -1 means no limit.
    SetWriteLimitForTest(-1);
    SetTruncateFailureForTest(FALSE);
  }
  // A new spool file in the test's folder, open as the DATA step opens it.
  HFILE NewSpool() {
    HFILE file = OpenFile(spool.c_str(), nullptr, CREATE_EXCLUSIVE);
    // ASSERT macros need a void function, so this only records the failure and the callers assert
    // on the handle themselves.
    EXPECT_NE(file, HFILE_ERROR);
    return file;
  }
  // Must stay declared before spool, whose initializer already uses it.
  TempDir dir;
  std::string spool = dir.File("spool");
};

std::string Translated(const char* path) {
  char out[PATH_BUFFER_SIZE];
  TranslatePath(path, out, sizeof out);
  return out;
}

// Gives the number of bytes taken, or the largest UINT when the write failed.
UINT WriteText(HFILE file, const std::string& text) {
  return _lwrite(file, text.data(), static_cast<UINT>(text.size()));
}

}  // namespace

// A drive letter and its colon, with or without a slash after them, become "./", and backslashes
// become slashes. Only a single letter counts as a drive: "1:\x" keeps its start and just has the
// slash turned. Paths without a drive get no "./" in front.
TEST(PathTranslation, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"c:\\mail.txt", "./mail.txt"},
      {"C:\\mail.txt", "./mail.txt"},
      {"C:/mail.txt", "./mail.txt"},
      {"c:mail.txt", "./mail.txt"},
      {"z:\\dir\\sub\\file.dat", "./dir/sub/file.dat"},
      {"c:\\", "./"},
      {"c:", "./"},
      {"dir\\file", "dir/file"},
      {".\\TAVRIN1.TMP", "./TAVRIN1.TMP"},
      {"/tmp/mail.txt", "/tmp/mail.txt"},
      {"mail.txt", "mail.txt"},
      {"./mail.txt", "./mail.txt"},
      {"1:\\x", "1:/x"},  // not a drive letter
      {"ab:c", "ab:c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Translated(c.in), c.out) << c.in;
}

TEST(PathTranslation, CutsToCapacityAndIsIdempotent) {
  char out[6];
  TranslatePath("c:\\mailbox.txt", out, sizeof out);
  // Six bytes hold five characters and the terminating zero, so "./mailbox.txt" ends after
  // "./mai".
  EXPECT_STREQ(out, "./mai");
  // A translated path has no drive and no backslash left, so translating it again changes nothing.
  EXPECT_EQ(Translated(Translated("c:\\a\\b").c_str()), "./a/b");
}

TEST_F(Files, DriveLetterPathsOpenInTheCurrentDirectory) {
  // A drive's root stands for the current folder, so the test first moves into its own.
  ChangeDir here(dir.path());
  HFILE file = OpenFile("c:\\mail.txt", nullptr, CREATE_EXCLUSIVE);
  ASSERT_NE(file, HFILE_ERROR);
  EXPECT_EQ(WriteText(file, "x"), 1u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadFile(dir.File("mail.txt")), "x");
}

// Every lock kind a mail reader may take, in another process, against every
// mode the system opens with: an exclusive holder keeps every open out, a
// shared holder keeps out only the exclusive ones. No failed open empties it.
TEST_F(Files, LockHeldByAnotherProcess) {
  struct Mode {
    const char* name;
    UINT mode;
    // Whether this mode may open while another process holds a shared lock.
    bool passesShared;
  } modes[] = {
      {"append", MAILBOX_APPEND, false},
      {"create", CREATE_EXCLUSIVE, false},
      {"read deny-write", READ_DENY_WRITE, true},
      {"exist", OF_EXIST, true},
  };
  std::string path = dir.File("mailbox");
  for (LockKind kind : ALL_LOCK_KINDS) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(testsupport::LockKindName(kind)) + " against " + m.name);
      // Written anew each round, so every refused open is checked against a full file. An open
      // that emptied the file before it had the lock would show here.
      WriteFile(path, "old mail");
      // Lives for one round only; its lock must be gone before the file is rewritten for the next.
      LockHolder holder(path, kind);
      ASSERT_TRUE(holder.held());
      OFSTRUCT info;
      HFILE file = OpenFile(path.c_str(), &info, m.mode);
      bool expectOpen = !testsupport::IsExclusive(kind) && m.passesShared;
      if (expectOpen) {
        EXPECT_NE(file, HFILE_ERROR);
        EXPECT_EQ(info.nErrCode, 0);
      } else {
        EXPECT_EQ(file, HFILE_ERROR);
        // A held file is reported at once as busy; the open does not wait for the holder.
        EXPECT_EQ(info.nErrCode, EWOULDBLOCK);
      }
      // OF_EXIST only checks and leaves no open handle behind, so its result must not be closed.
      if (file != HFILE_ERROR && (m.mode & OF_EXIST) == 0) _lclose(file);
      EXPECT_EQ(ReadFile(path), "old mail");
    }
  }
}

// The other way round: while we hold the file, a reader's lock attempts fail
// exactly where they must.
TEST_F(Files, OurLocksKeepOtherProcessesOut) {
  std::string path = dir.File("mailbox");
  WriteFile(path, "x");
  for (UINT mode : {MAILBOX_APPEND, READ_DENY_WRITE}) {
    HFILE file = OpenFile(path.c_str(), nullptr, mode);
    ASSERT_NE(file, HFILE_ERROR);
    for (LockKind kind : ALL_LOCK_KINDS) {
      SCOPED_TRACE(std::string(testsupport::LockKindName(kind)) +
                   (mode == MAILBOX_APPEND ? " while we append" : " while we read"));
      LockHolder other(path, kind);
      // While we append, all six kinds are refused. While we read, the three shared kinds get in
      // and the three exclusive ones do not.
      bool mayLock = mode == READ_DENY_WRITE && !testsupport::IsExclusive(kind);
      EXPECT_EQ(other.held(), mayLock);
    }
    EXPECT_EQ(_lclose(file), 0);
  }
  // A writer's lock is the strictest test of the release, since any lock left over would refuse
  // it.
  LockHolder after(path, LockKind::PosixWrite);
  EXPECT_TRUE(after.held()) << "closing releases the lock";
}

// Record locks never conflict within one process, so the refusals here have to come from something
// tied to the single open, not to the process.
TEST_F(Files, OurOwnOpensConflictWithEachOther) {
  std::string path = dir.File("mailbox");
  WriteFile(path, "keep me");
  HFILE exclusive = OpenFile(path.c_str(), nullptr, MAILBOX_APPEND);
  ASSERT_NE(exclusive, HFILE_ERROR);
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, MAILBOX_APPEND), HFILE_ERROR);
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, CREATE_EXCLUSIVE), HFILE_ERROR);
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, READ_DENY_WRITE), HFILE_ERROR);
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, OF_EXIST), HFILE_ERROR);
  // Neither the refused create nor the other refused opens touched the content.
  EXPECT_EQ(ReadFile(path), "keep me");
  EXPECT_EQ(_lclose(exclusive), 0);

  HFILE reader = OpenFile(path.c_str(), nullptr, READ_DENY_WRITE);
  ASSERT_NE(reader, HFILE_ERROR);
  HFILE secondReader = OpenFile(path.c_str(), nullptr, READ_DENY_WRITE);
  EXPECT_NE(secondReader, HFILE_ERROR);
  EXPECT_NE(OpenFile(path.c_str(), nullptr, OF_EXIST), HFILE_ERROR);
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, MAILBOX_APPEND), HFILE_ERROR);
  // Closing any descriptor of a file drops all record locks the process has on it. The first
  // reader must still be protected after this close, as the refused append below shows.
  EXPECT_EQ(_lclose(secondReader), 0);
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, MAILBOX_APPEND), HFILE_ERROR)
      << "one reader still holds it";
  EXPECT_EQ(_lclose(reader), 0);
  HFILE again = OpenFile(path.c_str(), nullptr, MAILBOX_APPEND);
  EXPECT_NE(again, HFILE_ERROR);
  _lclose(again);
}

TEST_F(Files, CreateEmptiesOnlyAnUnheldFile) {
  std::string path = dir.File("spool");
  WriteFile(path, "leftover");
  HFILE file = OpenFile(path.c_str(), nullptr, CREATE_EXCLUSIVE);
  ASSERT_NE(file, HFILE_ERROR);
  // The create empties the file at the open, before anything is written.
  EXPECT_EQ(FileSize(path), 0);
  _lclose(file);

  std::string fresh = dir.File("new");
  file = OpenFile(fresh.c_str(), nullptr, CREATE_EXCLUSIVE);
  ASSERT_NE(file, HFILE_ERROR);
  _lclose(file);
  struct stat info;
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  // A new file is readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Files, WriteOnlyFailsWithEnoentForAMissingFile) {
  std::string path = dir.File("absent");
  OFSTRUCT info;
  EXPECT_EQ(OpenFile(path.c_str(), &info, MAILBOX_APPEND), HFILE_ERROR);
  EXPECT_EQ(info.nErrCode, ENOENT);
  // The failed open must not leave an empty file behind.
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(OpenFile(path.c_str(), &info, READ_DENY_WRITE), HFILE_ERROR);
  EXPECT_EQ(info.nErrCode, ENOENT);
}

TEST_F(Files, ExistAndDelete) {
  std::string path = dir.File("mailbox");
  OFSTRUCT info;
  EXPECT_EQ(OpenFile(path.c_str(), &info, OF_EXIST), HFILE_ERROR);
  EXPECT_EQ(info.nErrCode, ENOENT);
  WriteFile(path, "x");
  EXPECT_NE(OpenFile(path.c_str(), &info, OF_EXIST), HFILE_ERROR);
  // The path handed back is the one that was opened, here already in its translated form.
  EXPECT_STREQ(info.szPathName, path.c_str());
  EXPECT_EQ(OpenFile(dir.path().c_str(), &info, OF_EXIST), HFILE_ERROR) << "a folder is no file";
  EXPECT_EQ(info.nErrCode, EISDIR);

  // Deleting also answers with something other than HFILE_ERROR, but there is no handle to close.
  EXPECT_NE(OpenFile(path.c_str(), &info, OF_DELETE), HFILE_ERROR);
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(OpenFile(path.c_str(), &info, OF_DELETE), HFILE_ERROR);
  EXPECT_EQ(info.nErrCode, ENOENT);
}

TEST_F(Files, HandlesAreCloseOnExec) {
  std::string path = dir.File("f");
  HFILE file = OpenFile(path.c_str(), nullptr, CREATE_EXCLUSIVE);
  ASSERT_NE(file, HFILE_ERROR);
  // The handle is the descriptor itself, so fcntl can take it directly. The flag keeps it from
  // passing to programs that a child process starts.
  EXPECT_TRUE(::fcntl(file, F_GETFD) & FD_CLOEXEC);
  _lclose(file);
}

TEST_F(Files, BufferedWritesReadBackExactly) {
  const std::string& path = spool;
  HFILE file = NewSpool();
  ASSERT_NE(file, HFILE_ERROR);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    std::string line = "line " + std::to_string(i) + "\r\n";
    ASSERT_EQ(WriteText(file, line), line.size());
    expected += line;
  }
  // Three full buffers and 17 bytes more, so the block cannot end on a buffer's edge.
  std::string large(3 * FILE_BUFFER_SIZE + 17, '\0');
  // Starts with a zero byte and runs through other values, so a write that treated the data as
  // text would be caught.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  ASSERT_EQ(WriteText(file, large), large.size());
  expected += large;
  ASSERT_EQ(WriteText(file, "tail"), 4u);
  expected += "tail";
  // Origin 2 is the end of the file. The position must include "tail", which is still small enough
  // to wait in the buffer.
  EXPECT_EQ(_llseek(file, 0, 2), static_cast<long>(expected.size())) << "seek sees buffered bytes";
  ASSERT_EQ(WriteText(file, "end"), 3u);
  expected += "end";
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadFile(path), expected);
}

TEST_F(Files, SeekAndReadFlushFirst) {
  std::string path = dir.File("box");
  // OF_READWRITE does not create the file, so it has to exist first.
  WriteFile(path, "");
  HFILE file = OpenFile(path.c_str(), nullptr, OF_READWRITE | OF_SHARE_EXCLUSIVE);
  ASSERT_NE(file, HFILE_ERROR);
  ASSERT_EQ(WriteText(file, "hello world"), 11u);
  EXPECT_EQ(_llseek(file, 6, 0), 6);
  // Overwrites "world" in place: the text is now "hello there".
  ASSERT_EQ(WriteText(file, "there"), 5u);
  EXPECT_EQ(_llseek(file, 0, 0), 0);
  char buffer[64] = {};
  EXPECT_EQ(_lread(file, buffer, 5), 5u);
  EXPECT_STREQ(buffer, "hello");
  // The read left the position at 5, so this replaces the space, and the next read starts at 6
  // with "there".
  ASSERT_EQ(WriteText(file, "!"), 1u);
  EXPECT_EQ(_lread(file, buffer, sizeof buffer - 1), 5u) << "the read flushed the write first";
  buffer[5] = '\0';
  EXPECT_STREQ(buffer, "there");
  // At the end of the file a read gives 0, which is not an error.
  EXPECT_EQ(_lread(file, buffer, sizeof buffer), 0u);
  // 7 is no known origin; the seek is refused.
  EXPECT_EQ(_llseek(file, 0, 7), -1);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadFile(path), "hello!there");
}

TEST_F(Files, SpoolCopyReadsInPieces) {
  std::string content(5000, 'a');
  // The letter depends on the position, so a lost, doubled or swapped piece changes the result.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  WriteFile(spool, content);
  HFILE in = OpenFile(spool.c_str(), nullptr, READ_DENY_WRITE);
  ASSERT_NE(in, HFILE_ERROR);
  char buffer[2048];
  std::string read;
  UINT n;
  // The 5000 bytes come as 2048, 2048 and 904, then 0 ends the loop. Failure has to be tested
  // separately: as an unsigned number it is huge, and append would read far beyond the buffer.
  while ((n = _lread(in, buffer, sizeof buffer)) != 0 && n != static_cast<UINT>(-1)) {
    read.append(buffer, n);
  }
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(read, content);
  EXPECT_EQ(_lclose(in), 0);
}

TEST_F(Files, FlushAllFilesWritesOutOpenHandles) {
  const std::string& path = spool;
  HFILE file = NewSpool();
  ASSERT_NE(file, HFILE_ERROR);
  ASSERT_EQ(WriteText(file, "partial message"), 15u);
  EXPECT_EQ(FileSize(path), 0) << "small writes wait in the buffer";
  FlushAllFiles();
  EXPECT_EQ(ReadFile(path), "partial message");
  EXPECT_EQ(_lclose(file), 0);
  // The close must not write the flushed bytes a second time.
  EXPECT_EQ(ReadFile(path), "partial message");
}

// A full disk met by small writes surfaces at _lclose; met when the buffer
// fills, or by a write larger than the buffer, at that _lwrite, and the handle
// then takes no more. The file holds exactly what the disk took.
TEST_F(Files, TheProgramsEndWritesOutOpenSpools) {
  std::string parentsFile = dir.File("parents");
  HFILE parents = OpenFile(parentsFile.c_str(), nullptr, CREATE_EXCLUSIVE);
  ASSERT_NE(parents, HFILE_ERROR);
  // Still in the buffer when the process forks, so the child gets a copy of it together with the
  // shared descriptor. If the child wrote out that copy too, the file would read "onceonce".
  WriteText(parents, "once");
  // The child ends through exit, which is what is tested: the test binary's
  // own buffered output must not be written by it a second time.
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HFILE file = OpenFile(spool.c_str(), nullptr, CREATE_EXCLUSIVE);
    WriteText(file, "received so far");
    // exit runs the exit handlers, which _exit would skip. The spool is deliberately left open, so
    // its bytes can only reach the disk through them.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(spool), "received so far");
  EXPECT_EQ(_lclose(parents), 0);
  EXPECT_EQ(ReadFile(parentsFile), "once") << "the child left its parent's buffer alone";
}

// The limit is the number of bytes the disk still takes. 50 bytes against a limit of 10 fit in the
// buffer, so only the close fails. Pieces of 70 come to just under two buffers, so the buffer
// fills on the way and a write fails. A block of two buffers goes to the disk at once and fails
// there.
TEST_F(Files, WriteLimitSurfacesWhereTheBytesMeetTheDisk) {
  struct Case {
    const char* what;
    long long limit;
    std::size_t pieceSize;
    int pieces;
    bool failsAtWrite;
  } cases[] = {
      {"small writes", 10, 50, 1, false},
      {"buffer fills", 100, 70, 2 * FILE_BUFFER_SIZE / 70, true},
      {"one large write", 1000, 2 * FILE_BUFFER_SIZE, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same spool each round, emptied by the create, so bytes of the case before cannot add to
    // the final comparison.
    HFILE file = NewSpool();
    ASSERT_NE(file, HFILE_ERROR);
    SetWriteLimitForTest(c.limit);
    std::string piece(c.pieceSize, 'y');
    int failures = 0;
    int firstFailure = -1;
    for (int i = 0; i < c.pieces; ++i) {
      if (WriteText(file, piece) == static_cast<UINT>(-1)) {
        // Compares before counting, so only the first failure sets the index.
        if (failures++ == 0) firstFailure = i;
        // The first failure gives the disk's own error. Later writes are refused because the
        // handle has already lost bytes, and they give EIO.
        EXPECT_EQ(errno, failures == 1 ? ENOSPC : EIO);
      }
    }
    EXPECT_EQ(failures > 0, c.failsAtWrite);
    if (c.failsAtWrite) {
      // If piece k of n is the first to fail, all from k on must fail: n - k in total.
      EXPECT_EQ(failures, c.pieces - firstFailure) << "no write after the loss";
    }
    if (c.failsAtWrite) {
      // Even with room on the disk again the handle refuses, since new bytes would land after
      // missing ones.
      SetWriteLimitForTest(-1);
      EXPECT_EQ(WriteText(file, "more"), static_cast<UINT>(-1)) << "no write lands behind the gap";
    }
    // Cleared so that the ENOSPC checked below can only come from the close.
    errno = 0;
    EXPECT_EQ(_lclose(file), HFILE_ERROR);
    SetWriteLimitForTest(-1);
    if (!c.failsAtWrite) {
      EXPECT_EQ(errno, ENOSPC);
    }
    // The part that still fitted is on the disk: exactly `limit` bytes, neither none nor more.
    EXPECT_EQ(ReadFile(spool), std::string(static_cast<std::size_t>(c.limit), 'y'));
  }
}

// The name of the pool test's file `index`. Built by appending: prefixing a
// literal to a temporary string (insert at 0) makes g++ 12 at -O2 and above
// warn of an overlapping copy (-Wrestrict) inside the library's own code.
std::string PoolFileName(std::size_t index) {
  std::string name = "f";
  name += std::to_string(index);
  return name;
}

// More write handles than buffers: the ones beyond the pool write through,
// and every handle still ends with exactly its bytes.
TEST_F(Files, HandlesBeyondThePoolWriteThrough) {
  std::vector<HFILE> files;
  // All handles stay open together, so at least three of them find no free buffer.
  for (std::size_t i = 0; i < FILE_BUFFER_COUNT + 3; ++i) {
    std::string path = dir.File(PoolFileName(i));
    HFILE file = OpenFile(path.c_str(), nullptr, CREATE_EXCLUSIVE);
    ASSERT_NE(file, HFILE_ERROR);
    files.push_back(file);
  }
  // Writing in turns makes each handle come back to its own buffer while the others are in use. A
  // mix-up would show in the contents: file 4 must read "4;4;4;".
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(WriteText(files[i], std::to_string(i) + ";"), std::to_string(i).size() + 1);
    }
  }
  std::string last = dir.File(PoolFileName(files.size() - 1));
  EXPECT_GT(FileSize(last), 0) << "an unbuffered handle writes at once";
  SetWriteLimitForTest(0);
  // With no room at all, a buffered handle would still accept this byte; the one writing through
  // fails at once.
  EXPECT_EQ(WriteText(files.back(), "x"), static_cast<UINT>(-1));
  SetWriteLimitForTest(-1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The last handle closes without error too: its failed write was already reported and left
    // nothing waiting.
    EXPECT_EQ(_lclose(files[i]), 0);
    std::string n = std::to_string(i) + ";";
    EXPECT_EQ(ReadFile(dir.File(PoolFileName(i))), n + n + n);
  }
}

TEST_F(Files, TruncateTakesBackAFailedAppend) {
  std::string path = dir.File("mailbox");
  WriteFile(path, "first record");
  HFILE file = OpenFile(path.c_str(), nullptr, MAILBOX_APPEND);
  ASSERT_NE(file, HFILE_ERROR);
  // Moves to the end for the append and gives the length to cut back to.
  long oldSize = _llseek(file, 0, 2);
  ASSERT_EQ(oldSize, 12);
  SetWriteLimitForTest(5);
  // Larger than the buffer, so it meets the limit at once: 12 old bytes and 5 new ones make 17.
  WriteText(file, std::string(FILE_BUFFER_SIZE + 10, 'p'));
  SetWriteLimitForTest(-1);
  EXPECT_EQ(FileSize(path), 17);

  SetTruncateFailureForTest(TRUE);
  // A cut that fails says so and leaves the file as it was.
  EXPECT_FALSE(TruncateFile(file, oldSize));
  EXPECT_EQ(FileSize(path), 17);
  SetTruncateFailureForTest(FALSE);

  EXPECT_TRUE(TruncateFile(file, oldSize));
  EXPECT_EQ(ReadFile(path), "first record");
  EXPECT_EQ(WriteText(file, "+next"), 5u) << "the cut clears the failed state";
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadFile(path), "first record+next");
}

// A failure that would only surface at _lclose is seen while the handle is
// still open, so the append can be cut back.
TEST_F(Files, FlushFileReportsTheFailureBeforeClose) {
  std::string path = dir.File("mailbox");
  WriteFile(path, "old");
  HFILE file = OpenFile(path.c_str(), nullptr, MAILBOX_APPEND);
  ASSERT_NE(file, HFILE_ERROR);
  long oldSize = _llseek(file, 0, 2);
  EXPECT_TRUE(FlushFile(file)) << "nothing to write";
  SetWriteLimitForTest(2);
  // All ten bytes are accepted into the buffer, although the disk will take only two.
  EXPECT_EQ(WriteText(file, "new record"), 10u);
  EXPECT_FALSE(FlushFile(file));
  EXPECT_FALSE(FlushFile(file)) << "the failure stays until the cut";
  SetWriteLimitForTest(-1);
  // Drops the two bytes that got through along with the failed state, so the flush and the close
  // below succeed and the old content is all that remains.
  EXPECT_TRUE(TruncateFile(file, oldSize));
  EXPECT_TRUE(FlushFile(file));
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadFile(path), "old");
  // An invalid handle counts as a failed flush, not as nothing to write.
  EXPECT_FALSE(FlushFile(HFILE_ERROR));
}

TEST_F(Files, TruncateWritesBufferedBytesFirst) {
  std::string path = dir.File("f");
  HFILE file = OpenFile(path.c_str(), nullptr, CREATE_EXCLUSIVE);
  ASSERT_NE(file, HFILE_ERROR);
  WriteText(file, "0123456789");
  // The ten waiting bytes must go out before the cut; written after it, they would bring the
  // removed part back. The position ends up at 4, where the "x" then lands.
  EXPECT_TRUE(TruncateFile(file, 4));
  WriteText(file, "x");
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadFile(path), "0123x");
}

// The result of a failed open can be passed on to each of these calls: it gives that call's own
// error value.
TEST_F(Files, BadHandles) {
  EXPECT_EQ(_lclose(HFILE_ERROR), HFILE_ERROR);
  EXPECT_EQ(_lwrite(HFILE_ERROR, "x", 1), static_cast<UINT>(-1));
  char c;
  EXPECT_EQ(_lread(HFILE_ERROR, &c, 1), static_cast<UINT>(-1));
  EXPECT_EQ(_llseek(HFILE_ERROR, 0, 2), -1);
}

TEST_F(Files, TempNamesAreNewUniqueAndPrivate) {
  ChangeDir here(dir.path());
  char first[MAX_PATH];
  char second[MAX_PATH];
  // Number 0 asks for a new unique name and also creates the file, as the checks on size and mode
  // below show.
  UINT a = GetTempFileNameA(".", "TAVRIN", 0, first);
  UINT b = GetTempFileNameA(".", "TAVRIN", 0, second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_STRNE(first, second);
  std::regex form(R"(\./TAVRIN[0-9A-F]{16}\.TMP)");
  for (const char* name : {first, second}) {
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_LE(std::strlen(name), static_cast<std::size_t>(TEMP_NAME_MAX));
    struct stat info;
    ASSERT_EQ(::stat(name, &info), 0) << name;
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  char low[16];
  std::snprintf(low, sizeof low, "%08X.TMP", a);
  // "./TAVRIN" is 8 characters long and 8 of the 16 digits follow, so position 16 starts the lower
  // eight digits, which are the number returned.
  EXPECT_EQ(std::string(first).substr(16), low) << "the number returned ends the name's digits";
}

// A made name swapped for a link or another file between its making and its
// opens: the create's descriptor is taken over, and every later open finds
// that the name is no longer the file made.
TEST_F(Files, MadeNamesCannotBeSwapped) {
  ChangeDir here(dir.path());
  const std::string victim = dir.File("victim");
  WriteFile(victim, "secret");
  char name[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(".", "TAVRIN", 0, name), 0u);
  const std::string moved = dir.File("made-file");
  // The file made lives on under another name, while the made name now leads to the victim.
  ASSERT_EQ(::rename(name, moved.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), name), 0);

  OFSTRUCT info;
  // The name is not looked up again here: the bytes go through the descriptor kept since the file
  // was made, so they end up in made-file.
  HFILE spool = OpenFile(name, &info, OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE);
  ASSERT_NE(spool, HFILE_ERROR) << "the create's descriptor is taken over";
  ASSERT_EQ(_lwrite(spool, "message", 7), 7u);
  ASSERT_EQ(_lclose(spool), 0);
  EXPECT_EQ(ReadFile(victim), "secret") << "the link was never followed";
  EXPECT_EQ(ReadFile(moved), "message") << "the bytes went into the file made";

  struct Open {
    const char* what;
    UINT mode;
  };
  // The kept descriptor has been used up by the first create, so these opens go by the name and
  // must notice the link. The create is the critical one, as it would empty the victim.
  for (Open open : {Open{"read", OF_READ | OF_SHARE_DENY_WRITE}, Open{"exist", OF_EXIST},
                    Open{"create", OF_CREATE | OF_WRITE}}) {
    SCOPED_TRACE(open.what);
    EXPECT_EQ(OpenFile(name, &info, open.mode), HFILE_ERROR) << "a link is not the spool";
    EXPECT_EQ(ReadFile(victim), "secret");
  }
  // The same with a regular file (a hard link's or a copy's rename) in its place.
  ASSERT_EQ(::unlink(name), 0);
  WriteFile(name, "other");
  EXPECT_EQ(OpenFile(name, &info, OF_READ), HFILE_ERROR);
  // The name exists but stands for another file than the one made, hence ESTALE and not ENOENT.
  EXPECT_EQ(info.nErrCode, ESTALE);
  // The file made, back under its name, opens again.
  ASSERT_EQ(::rename(moved.c_str(), name), 0);
  HFILE again = OpenFile(name, &info, OF_READ);
  ASSERT_NE(again, HFILE_ERROR);
  char bytes[16] = {};
  EXPECT_EQ(_lread(again, bytes, sizeof bytes), 7u);
  EXPECT_STREQ(bytes, "message");
  _lclose(again);
  // Deleted, the name is forgotten: a new file of that name is an ordinary one.
  EXPECT_EQ(OpenFile(name, &info, OF_DELETE), 1);
  WriteFile(name, "new");
  HFILE plain = OpenFile(name, &info, OF_READ);
  EXPECT_NE(plain, HFILE_ERROR);
  _lclose(plain);
}

// A made name that is opened without OF_CREATE still holds its create's
// descriptor; OF_DELETE lets it go (no descriptor stays behind).
TEST_F(Files, DeletingAMadeNameReleasesItsDescriptor) {
  ChangeDir here(dir.path());
  auto openDescriptors = [] {
    int count = 0;
    // Listing the folder opens a descriptor of its own. It is counted in every call alike, so the
    // differences remain right.
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++count;
    return count;
  };
  const int before = openDescriptors();
  char name[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(".", "TAVRIN", 0, name), 0u);
  // The one descriptor more is the made file's, held for the create that normally follows.
  EXPECT_EQ(openDescriptors(), before + 1);
  OFSTRUCT info;
  EXPECT_EQ(OpenFile(name, &info, OF_DELETE), 1);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Files, TempNameSkipsALeftover) {
  ChangeDir here(dir.path());
  char name[MAX_PATH];
  UINT n = GetTempFileNameA(".", "TAVRIN", 0, name);
  ASSERT_NE(n, 0u);
  char leftover[MAX_PATH];
  std::snprintf(leftover, sizeof leftover, "./TAVRIN%X.TMP", n + 1);
  WriteFile(leftover, "undelivered");
  UINT next = GetTempFileNameA(".", "TAVRIN", 0, name);
  ASSERT_NE(next, 0u);
  EXPECT_NE(next, n + 1);
  EXPECT_STRNE(name, leftover);
  // A file already in the folder keeps its content, and the new name belongs to an empty file of
  // its own.
  EXPECT_EQ(ReadFile(leftover), "undelivered");
  EXPECT_EQ(ReadFile(name), "");
}

TEST_F(Files, TempNameInOtherFolders) {
  char name[MAX_PATH];
  // The folder already ends in a slash, and the name must not get a second one.
  std::string folder = dir.path() + "/";
  ASSERT_NE(GetTempFileNameA(folder.c_str(), "TAVRIN", 0, name), 0u);
  EXPECT_EQ(std::string(name).rfind(folder + "TAVRIN", 0), 0u) << name;
  EXPECT_EQ(std::string(name).find("//"), std::string::npos) << name;

  // A number other than 0 is used as given, in hexadecimal without padding, and comes back
  // unchanged.
  EXPECT_EQ(GetTempFileNameA(dir.path().c_str(), "TAVRIN", 0x1234, name), 0x1234u);
  EXPECT_EQ(std::string(name), dir.path() + "/TAVRIN1234.TMP");
  EXPECT_FALSE(FileExists(name)) << "a given number only names the file";
}

TEST_F(Files, TempNameFailsWhereNothingCanBeMade) {
  // Filled beforehand to show that a failure empties the name, so a caller cannot go on with an
  // old one.
  char name[MAX_PATH] = "stale";
  std::string plainFile = dir.File("file");
  WriteFile(plainFile, "");
  EXPECT_EQ(GetTempFileNameA((plainFile + "/sub").c_str(), "TAVRIN", 0, name), 0u)
      << "a folder under a file cannot exist, for root neither";
  EXPECT_STREQ(name, "");
  EXPECT_EQ(GetTempFileNameA(dir.File("missing").c_str(), "TAVRIN", 0, name), 0u);
  // A prefix that takes up the whole allowed length leaves no room for digits and ending; the call
  // fails instead of cutting the name.
  std::string longPrefix(TEMP_NAME_MAX, 'P');
  EXPECT_EQ(GetTempFileNameA(".", longPrefix.c_str(), 0, name), 0u);

  // Root may write regardless of the permission bits, so the folder without write permission
  // proves something only for other users.
  if (::geteuid() != 0) {
    std::string locked = dir.File("locked");
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    EXPECT_EQ(GetTempFileNameA(locked.c_str(), "TAVRIN", 0, name), 0u);
  }
}

// A reader that renames another file over the mailbox leaves our handle on a
// file nobody will read: the check tells, for a buffered handle (whose open
// recorded its file) and an unbuffered one alike.
TEST_F(Files, HandleIsStillTheFileThePathNames) {
  const std::string mailbox = dir.File("mail.txt");
  for (UINT mode : {MAILBOX_APPEND, READ_DENY_WRITE}) {
    SCOPED_TRACE(mode == MAILBOX_APPEND ? "append" : "read");
    WriteFile(mailbox, "old");
    const HFILE file = OpenFile(mailbox.c_str(), nullptr, mode);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_TRUE(IsFileAtPath(file, mailbox.c_str()));
    const std::string fresh = dir.File("mail.new");
    WriteFile(fresh, "rewritten");
    // The rename gives the path a new file, while our handle stays on the old one, which no longer
    // has a name.
    ASSERT_EQ(::rename(fresh.c_str(), mailbox.c_str()), 0);
    EXPECT_FALSE(IsFileAtPath(file, mailbox.c_str()));
    ASSERT_EQ(::unlink(mailbox.c_str()), 0);
    // A path that names nothing is not our file either.
    EXPECT_FALSE(IsFileAtPath(file, mailbox.c_str()));
    _lclose(file);
  }
}

// The spool (a made name) takes only the OFD lock, from its create's
// descriptor on: our own opens and record-lock users still meet it while it
// is written, and the reopen for delivery keeps writers out in turn.
TEST_F(Files, MadeNamesAreLockedFromTheirCreate) {
  ChangeDir here(dir.path());
  char name[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(".", "TAVRIN", 0, name), 0u);
  const HFILE spool = OpenFile(name, nullptr, CREATE_EXCLUSIVE);
  ASSERT_NE(spool, HFILE_ERROR);
  OFSTRUCT info;
  EXPECT_EQ(OpenFile(name, &info, READ_DENY_WRITE), HFILE_ERROR);
  EXPECT_EQ(info.nErrCode, EWOULDBLOCK);
  // The two flock kinds are left out, since the spool does not take that lock.
  for (LockKind kind :
       {LockKind::PosixWrite, LockKind::PosixRead, LockKind::OfdWrite, LockKind::OfdRead}) {
    SCOPED_TRACE(testsupport::LockKindName(kind));
    // The holder is a temporary that ends with the statement, so even a lock wrongly granted would
    // not disturb the next kind.
    EXPECT_FALSE(LockHolder(name, kind).held());
  }
  ASSERT_EQ(WriteText(spool, "message"), 7u);
  ASSERT_EQ(_lclose(spool), 0);

  const HFILE reader = OpenFile(name, nullptr, READ_DENY_WRITE);
  ASSERT_NE(reader, HFILE_ERROR);
  EXPECT_TRUE(IsFileAtPath(reader, name));
  EXPECT_EQ(OpenFile(name, nullptr, MAILBOX_APPEND), HFILE_ERROR);
  // Reading holds a shared lock: another writer is refused, another reader let in.
  EXPECT_FALSE(LockHolder(name, LockKind::OfdWrite).held());
  EXPECT_TRUE(LockHolder(name, LockKind::OfdRead).held());
  char bytes[16] = {};
  EXPECT_EQ(_lread(reader, bytes, sizeof bytes), 7u);
  EXPECT_STREQ(bytes, "message");
  EXPECT_EQ(_lclose(reader), 0);
  EXPECT_EQ(OpenFile(name, nullptr, OF_DELETE), 1);
}

// A device is opened without waiting and then used blocking; a regular file
// never blocks, so its open flags are left as they are.
TEST_F(Files, DevicesAreUsedBlocking) {
  const HFILE device = OpenFile("/dev/null", nullptr, OF_READWRITE);
  ASSERT_NE(device, HFILE_ERROR);
  // Left in non-blocking mode, reads and writes on a slow device could fail with EAGAIN instead of
  // waiting.
  EXPECT_EQ(::fcntl(device, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(WriteText(device, "gone"), 4u);
  EXPECT_EQ(_lclose(device), 0);
}

// The dotlock beside a file: made with our process id, refused while held
// (by us too), gone once removed; a name too long for a lock is a held lock.
TEST_F(Files, DotlockTakenOnceAndRemoved) {
  const std::string mailbox = dir.File("mail.txt");
  const std::string lock = mailbox + ".lock";
  ASSERT_EQ(CreateDotLock(mailbox.c_str()), DOTLOCK_TAKEN);
  // The lock file holds the process id in decimal and a newline.
  EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(CreateDotLock(mailbox.c_str()), DOTLOCK_BUSY);
  RemoveDotLock(mailbox.c_str());
  EXPECT_FALSE(FileExists(lock));
  EXPECT_EQ(CreateDotLock(mailbox.c_str()), DOTLOCK_TAKEN);
  RemoveDotLock(mailbox.c_str());
  // The path itself would fit into the buffer, but the five characters of ".lock" no longer do.
  // Answering busy keeps a caller from going on without a lock.
  const std::string tooLong(PATH_BUFFER_SIZE - 3, 'x');
  EXPECT_EQ(CreateDotLock(tooLong.c_str()), DOTLOCK_BUSY);
}
