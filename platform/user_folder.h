// The user folder that `--user` runs in, and what start-up does around it.
//
// FindUserFolder(path, size): ${XDG_DATA_HOME}/tavrin, or
// ${HOME}/.local/share/tavrin when XDG_DATA_HOME is unset, empty or relative
// (the base directory rules count a relative one as invalid). False when
// neither gives an absolute folder or the name does not fit; path then holds
// what was found so far (maybe nothing), for the message.
// MakeUserFolder(path): makes the folder with mode 0700 when it is missing,
// and its missing parents with mode 0700 as well (they are the user's own
// data folders); an existing folder keeps its mode. True when path is a
// folder afterwards.
// EnterFolder(path): makes it the current working directory, which is the
// drive root "c:\" of every DOS path (see files.h). True on success.
// MakeAbsolutePath(name, out, size): name as it is when it starts with '/',
// else the current working directory, '/', name. False when it does not fit.
// CreateFileOnce(path, data, length): writes a new file that appears whole or
// not at all (a temporary file in the same folder, written, flushed to disk,
// then linked to its name, which never replaces an existing file).
// FileOnceResult says whether it was created, was there already (nothing is
// written), or could not be written (nothing is left behind).
#pragma once

namespace platform {

constexpr int FOLDER_PATH_SIZE = 4096;  // a folder or file path and its NUL

enum class FileOnceResult { Created, Existed, Failed };

bool FindUserFolder(char* path, int size);
bool MakeUserFolder(const char* path);
bool EnterFolder(const char* path);
bool MakeAbsolutePath(const char* name, char* out, int size);
FileOnceResult CreateFileOnce(const char* path, const char* data, int length);

}  // namespace platform
